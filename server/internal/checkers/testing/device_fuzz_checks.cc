/*
 * Holds the checks that a fuzzer or test can run on any bytes posing as a device's answer. The
 * streaming readers get the same bytes whole and in pieces, and their outcomes, flattened to
 * strings, must agree. The bytes are then parsed into a full tree, and the FromTree functions work
 * out from it what the reader should have said. An empty return means agreement; otherwise the
 * string names the first mismatch.
 */
#include "server/internal/checkers/testing/device_fuzz_checks.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/device_answer.h"

namespace ostrel::checkers::testing {

namespace {

// These must match the readers' own error texts word for word, since faults are recognised by
// searching for them.
constexpr std::string_view kFault = "invalid JSON from the device at byte ";
constexpr std::string_view kDeep = "JSON from the device nested deeper than 1000 levels at byte ";

// The plain overloads must stand above the templates that call Describe: argument-dependent lookup
// does not search this unnamed namespace for their types, so a later overload would not be found.
std::string Describe(const MikrotikResource& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}", r.uptime_seconds, r.cpu_load, r.total_memory, r.free_memory, r.version,
                     r.model);
}

std::string Describe(const std::optional<double>& t) { return t ? fmt::format("{}", *t) : "none"; }

std::string Describe(const std::optional<UnifiDevice>& d) {
  if (!d) return "no such device";
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", d->model, d->version, d->uptime_seconds, d->cpu_load,
                     d->memory_percent, d->connected_clients, d->ip, d->mac, d->temperature);
}

template <typename T>
std::string Describe(const Result<T>& r) {
  // The prefixes keep a value and an error apart even when the rest of the text is equal, and the
  // FromTree functions must build the same ones.
  return r.ok() ? "ok " + Describe(*r) : "error " + r.error().Text();
}

// The reader's outcome with bytes fed in pieces of the given sizes, in turn
// (0: whole).
template <typename Make>
std::string Feed(const Make& make, std::string_view bytes, const std::vector<size_t>& pieces) {
  // Each feeding starts with a new reader, so no state carries over from an earlier split.
  auto reader = make();
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    // The sizes repeat in turn: {3, 1, 7, 2, 64} on 10 bytes feeds 3, 1 and 6, because substr
    // shortens the last piece. Empty input feeds nothing and goes straight to Finish.
    const size_t n = pieces[i % pieces.size()] == 0 ? bytes.size() : pieces[i % pieces.size()];
    reader.Feed(bytes.substr(at, n));
    at += n;
  }
  return Describe(reader.Finish());
}

// The same outcome however the bytes arrive; the outcome (whole) in out.
template <typename Make>
std::string SameInPieces(const Make& make, std::string_view bytes, std::string& out) {
  out = Feed(make, bytes, {0});
  // Single bytes split every token, escape and multi-byte character at each possible place.
  if (Feed(make, bytes, {1}) != out) return "a different outcome byte by byte";
  if (Feed(make, bytes, {3, 1, 7, 2, 64}) != out) return "a different outcome in uneven pieces";
  return {};
}

// A fault's words and byte, when the outcome is one.
std::string CheckFault(const std::string& outcome, std::string_view bytes) {
  for (std::string_view words : {kFault, kDeep}) {
    const size_t at = outcome.find(words);
    if (at == std::string::npos) continue;
    auto n = ParseInt64(std::string_view(outcome).substr(at + words.size()));
    // A position equal to the size is accepted, since a text that breaks off too early has its
    // fault just past the last byte.
    if (!n.ok() || *n < 0 || static_cast<size_t>(*n) > bytes.size()) return "a fault at a byte outside the answer";
  }
  return {};
}

bool IsFault(const std::string& outcome) {
  return outcome.find(kFault) != std::string::npos || outcome.find(kDeep) != std::string::npos;
}

// What a tree decoder makes of bytes: the tree, or why it refused them, and
// whether it refused them only for a number out of range.
struct Tree {
  std::optional<json::Value> value;
  bool out_of_range = false;
};

Tree Decode(std::string_view bytes) {
  // The tree decoder takes a NUL byte for the end of the text and ignores
  // what follows; JSON allows none, so such a text is refused.
  if (bytes.find('\0') != std::string_view::npos) return {};
  auto v = json::Parse(bytes);
  if (v.ok()) return {std::move(*v), false};
  // A number such as 1e999 is valid JSON but too large for a double. The tree decoder refuses it,
  // which says nothing about the syntax, so it is marked apart.
  return {std::nullopt, v.error().Text().find("out_of_range") != std::string::npos};
}

// The members of a decoded object as the readers keep them.
DeviceFields FieldsOf(const json::Value& obj) {
  DeviceFields out;
  for (const auto& [key, v] : obj.items()) {
    DeviceValue d;
    if (v.is_string()) {
      d = {DeviceValue::Kind::kString, v.get<std::string>(), false};
    } else if (v.is_number()) {
      // The number is written out again from the parsed value, so its spelling may differ from the
      // device's.
      d = {DeviceValue::Kind::kNumber, v.dump(), false};
    } else if (v.is_boolean()) {
      d = {DeviceValue::Kind::kBool, v.get<bool>() ? "true" : "false", false};
    } else if (!v.is_null()) {
      // A nested object or list keeps its kind but not its contents. A null matches no branch, so
      // its key is stored with a default value.
      d.kind = DeviceValue::Kind::kContainer;
    }
    out[key] = std::move(d);
  }
  return out;
}

// The outcome against the tree's, when the decoder took the bytes; a fault
// where it refused them for their syntax.
std::string AgreesWithTree(const std::string& outcome, const Tree& tree,
                           const std::function<std::string(const json::Value&)>& read_tree) {
  if (!tree.value) {
    // When the decoder refused just a number's size there is no tree to compare with, so either
    // outcome is accepted. Refused syntax must show up as a fault.
    if (!tree.out_of_range && !IsFault(outcome)) return "no fault, though a tree decoder refuses the syntax";
    return {};
  }
  if (IsFault(outcome)) return "a fault, though a tree decoder takes it";
  const std::string want = read_tree(*tree.value);
  if (outcome != want) return "read as " + outcome + " where the tree gives " + want;
  return {};
}

template <typename Make>
std::string Check(const Make& make, std::string_view bytes,
                  const std::function<std::string(const json::Value&)>& read_tree) {
  std::string outcome;
  // The splits come first: the later steps judge the whole-feed outcome alone, which stands for
  // the others once they are known to agree.
  if (std::string p = SameInPieces(make, bytes, outcome); !p.empty()) return p;
  if (std::string p = CheckFault(outcome, bytes); !p.empty()) return p;
  return AgreesWithTree(outcome, Decode(bytes), read_tree);
}

constexpr char kNotObject[] = "error expected an object or a list of objects from the device";

std::string ResourceFromTree(const json::Value& v) {
  if (v.is_object()) return "ok " + Describe(MikrotikResourceFacts(FieldsOf(v)));
  if (!v.is_array() || v.empty()) return kNotObject;
  // The whole list is checked before its first element is used, so [{"version":"7"}, 2] is an
  // error although its first element is usable.
  for (const json::Value& e : v)
    if (!e.is_object()) return kNotObject;
  return "ok " + Describe(MikrotikResourceFacts(FieldsOf(v[0])));
}

std::string HealthFromTree(const json::Value& v) {
  if (!v.is_array()) return "none";
  // One element that is no object spoils the whole answer, even if a temperature stands before it.
  for (const json::Value& e : v)
    if (!e.is_object()) return "none";
  for (const json::Value& e : v) {
    const DeviceFields f = FieldsOf(e);
    if (ToLower(GetStringField(f, {"name"})).find("temperature") == std::string::npos) continue;
    // A zero or negative reading is skipped rather than returned, so a later temperature entry can
    // still supply the value.
    if (const double t = GetFloatField(f, {"value"}); t > 0) return Describe(std::optional<double>(t));
  }
  return "none";
}

std::string NormalMac(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out += c;
  return ToLower(out);
}

// The choice the reader must make, taken from the parsed tree: the
// configured MAC's device, else (with none configured) the first gateway,
// else the first device.
std::string DevicesFromTree(const json::Value& v, std::string_view device_mac) {
  const std::string none = std::string("error ") + kNoUnifiDevices;
  if (!v.is_object() || !v.contains("data")) return none;
  const json::Value& data = v["data"];
  if (!data.is_array() || data.empty()) return none;
  for (const json::Value& d : data)
    if (!d.is_object()) return none;
  auto facts = [](const json::Value& d) {
    // Missing or malformed statistics become an empty object, so the device is still described
    // from its other fields.
    const json::Value stats =
        d.contains("system-stats") && d["system-stats"].is_object() ? d["system-stats"] : json::Value::object();
    return "ok " + Describe(std::optional<UnifiDevice>(UnifiDeviceFacts(FieldsOf(d), FieldsOf(stats))));
  };
  const std::string mac = NormalMac(TrimSpace(device_mac));
  for (const json::Value& d : data) {
    const DeviceFields f = FieldsOf(d);
    // With a MAC configured, this is the one way to pick a device; the gateway test below requires
    // an empty MAC.
    if (!mac.empty() && NormalMac(GetStringField(f, {"mac"})) == mac) return facts(d);
    const std::string model = ToLower(GetStringField(f, {"model"}));
    const bool gateway = ToLower(GetStringField(f, {"type"})) == "ugw" || model.starts_with("udm") ||
                         model.starts_with("usg") || model.starts_with("uxg");
    if (mac.empty() && gateway) return facts(d);
  }
  // The MAC miss is a successful read without a device, so it carries "ok" and must equal what
  // Describe gives for an empty optional.
  return mac.empty() ? facts(data[0]) : "ok no such device";
}

}  // namespace

std::string CheckMikrotikResource(std::string_view bytes) {
  return Check([] { return MikrotikResourceReader(); }, bytes, ResourceFromTree);
}

std::string CheckMikrotikHealth(std::string_view bytes) {
  auto make = [] { return MikrotikHealthReader(); };
  // Check is not used here because this reader reports no faults: its outcome is a temperature or
  // "none", so looking for fault texts would find nothing.
  std::string outcome;
  if (std::string p = SameInPieces(make, bytes, outcome); !p.empty()) return p;
  const Tree tree = Decode(bytes);
  if (tree.value && outcome != HealthFromTree(*tree.value))
    return "read as " + outcome + " where the tree gives " + HealthFromTree(*tree.value);
  // Text with broken syntax must give no temperature, even if a valid reading came before the
  // break. A number out of range is left unjudged.
  if (!tree.value && !tree.out_of_range && outcome != "none") return "a temperature from text that is no JSON";
  return {};
}

std::string CheckUnifiDevices(std::string_view bytes) {
  // Both ways of choosing, each against the tree.
  for (std::string_view mac : {"", "AA:BB:CC:00:00:02"}) {
    auto read_tree = [mac](const json::Value& v) { return DevicesFromTree(v, mac); };
    if (std::string p = Check([mac] { return UnifiDeviceReader(mac); }, bytes, read_tree); !p.empty())
      return std::string(mac.empty() ? "no mac: " : "by mac: ") + p;
  }
  return {};
}

std::string CheckDeviceAnswer(std::string_view bytes) {
  // The same bytes go to each reader in turn, whichever device they resemble. The first problem
  // ends the run, and its prefix tells which reader disagreed.
  if (std::string p = CheckMikrotikResource(bytes); !p.empty()) return "resource: " + p;
  if (std::string p = CheckMikrotikHealth(bytes); !p.empty()) return "health: " + p;
  if (std::string p = CheckUnifiDevices(bytes); !p.empty()) return "unifi: " + p;
  return {};
}

}  // namespace ostrel::checkers::testing
