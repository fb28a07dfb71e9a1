#include "server/internal/netx/errors.h"

namespace ostrel::netx {

const Error& ErrBlockedDestination() {
  static const Error e = Error::New("destination address is blocked by security policy");
  return e;
}

const Error& ErrHostnameResolution() {
  static const Error e = Error::New("hostname failed resolution");
  return e;
}

const Error& ErrTooManyRedirects() {
  static const Error e = Error::New("too many redirects");
  return e;
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("response body exceeds maximum allowed size");
  return e;
}

const Error& ErrConcurrencyLimit() {
  static const Error e = Error::New("concurrent check limit exceeded for target host");
  return e;
}

}  // namespace ostrel::netx
