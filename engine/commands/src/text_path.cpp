#include "tarnuvo/commands/transfer_commands.hpp"
