#include "server/internal/netx/errors.h"

#include "core/pkg/runtime/http_client.h"

namespace ostrel::netx {

const Error& ErrBlockedDestination() {
  static const Error e = Error::New("destination address is blocked by security policy");
  return e;
}

const Error& ErrHostnameResolution() {
  static const Error e = Error::New("hostname failed resolution");
  return e;
}

// The HTTP client's own errors, so a check for either name finds both.
const Error& ErrTooManyRedirects() { return ErrHttpTooManyRedirects(); }

const Error& ErrBodyTooLarge() { return ErrHttpBodyTooLarge(); }

const Error& ErrConcurrencyLimit() {
  static const Error e = Error::New("concurrent check limit exceeded for target host");
  return e;
}

}  // namespace ostrel::netx
