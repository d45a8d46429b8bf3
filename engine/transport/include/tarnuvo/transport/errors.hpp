#pragma once
// The transport layer reports the identity module's error values.
#include "tarnuvo/identity/errors.hpp"

namespace tarnuvo::transport {

using identity::IdentityError;
using identity::IdentityErrorKind;
using identity::IoErrorKind;
using identity::IoFailure;
using identity::TransportError;
using identity::TransportErrorKind;
using identity::transport_error_code;
using identity::transport_error_detail;
using identity::transport_failure_reason;

}  // namespace tarnuvo::transport
