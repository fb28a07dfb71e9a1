/*
 * Overwrites text through httpd::Wipe, walking a parsed value depth first down to its strings;
 * numbers, booleans and nulls stay as they are.
 */
#include "server/internal/auth/wipe.h"

#include "server/internal/httpd/wipe.h"

namespace ostrel::auth {

void Wipe(std::string& s) { httpd::Wipe(s); }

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
