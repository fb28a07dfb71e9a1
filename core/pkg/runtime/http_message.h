// The parts of an HTTP message that do not depend on the transport: header
// fields and the standard texts of status codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// "404 Not Found" for 404; the bare number for codes without a standard name.
std::string HttpStatusText(int code);

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // The first value of name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace ostrel
