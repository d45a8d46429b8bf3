// The one translation unit that compiles Asio's own sources.
#include <asio/impl/src.hpp>
