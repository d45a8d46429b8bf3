#pragma once
// The engine database and every repository operation on it.
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/error.hpp"
#include "tarnuvo/storage/relay.hpp"
#include "tarnuvo/storage/transfers.hpp"
