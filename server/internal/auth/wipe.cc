#include "server/internal/auth/wipe.h"

#include <openssl/crypto.h>

namespace ostrel::auth {

void Wipe(std::string& s) {
  // The whole buffer: a string that once held a longer text keeps its tail.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void Wipe(json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: Wipe(v.get_ref<std::string&>()); break;
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      for (auto& item : v) Wipe(item);
      break;
    default: break;
  }
}

}  // namespace ostrel::auth
