#pragma once
// The whole wire protocol: messages, frames, validation, sequencing, errors.
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/protocol/validation.hpp"
