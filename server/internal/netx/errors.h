// The outbound policy's error identities; test with Error::Is.
#pragma once

#include "core/pkg/runtime/error.h"

namespace ostrel::netx {

const Error& ErrBlockedDestination();  // "destination address is blocked by security policy"
const Error& ErrHostnameResolution();  // "hostname failed resolution"
const Error& ErrTooManyRedirects();    // "too many redirects"
const Error& ErrBodyTooLarge();        // "response body exceeds maximum allowed size"
const Error& ErrConcurrencyLimit();    // "concurrent check limit exceeded for target host"

}  // namespace ostrel::netx
