/*
 * Turns the events of a JSON stream into the few facts that a device check reports. Feed hands
 * bytes to JsonStream, which calls back Begin, End, Key and Scalar with a depth, and the readers
 * combine that depth with their flags to know where they are. Key leaves the member's name in key_
 * for the value event that follows, or an empty string when the member is not wanted. Finish comes
 * after the last Feed: it ends the stream, checks the shape and builds the result from the kept
 * members.
 */
#include "server/internal/checkers/device_answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/device_common.h"
#include "server/internal/snmp/values.h"

namespace ostrel::checkers {

namespace {

using Kind = DeviceValue::Kind;

// The pointer leads into obj and holds only while that map is unchanged.
const DeviceValue* Present(const DeviceFields& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->second.kind == Kind::kNull) return nullptr;
  return &it->second;
}

// A JSON number's value as a double, as a JSON decoder reads it: a whole
// number as an integer first (so "-0" is 0), else by strtod (the server runs
// in the C locale); none when cut or out of range.
std::optional<double> NumberValue(const DeviceValue& v) {
  if (v.kind != Kind::kNumber || v.cut) return std::nullopt;
  if (auto n = ParseInt64(v.text); n.ok()) return static_cast<double>(*n);
  const double d = std::strtod(v.text.c_str(), nullptr);
  // strtod gives infinity for a text such as "1e999"; returning none lets the field readers go on
  // to their next key.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> FloatFromText(std::string_view t) {
  // Trimming first makes the percent sign the last character: " 37.5% " becomes "37.5%" and then
  // "37.5".
  t = TrimSpace(t);
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  return snmp::ParseDecimal(t);
}

// A double outside the int64 range would be undefined to convert.
int64_t TruncateToInt64(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit an int64, hence >= here, while -2^63 does, hence the strict test
  // below. NaN would pass both, but the caller passes only finite values from NumberValue.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// Must list each key that MikrotikResourceFacts asks for; a name missing here is dropped while
// streaming and then reads as absent.
constexpr std::string_view kResourceKeys[] = {
    "uptime",      "cpu-load",   "cpu_load", "cpuLoad",    "total-memory", "total_memory", "totalMemory", "free-memory",
    "free_memory", "freeMemory", "version",  "board-name", "board_name",   "boardName",    "platform"};
constexpr std::string_view kHealthKeys[] = {"name", "value"};
// Serves both UnifiDeviceFacts and Consider, which needs "type" to spot a gateway.
constexpr std::string_view kDeviceKeys[] = {"type",
                                            "model",
                                            "mac",
                                            "version",
                                            "uptime",
                                            "cpu",
                                            "mem",
                                            "num_sta",
                                            "user-num_sta",
                                            "ip",
                                            "general_temperature",
                                            "temperatures"};
constexpr std::string_view kStatsKeys[] = {"cpu", "mem"};
// Kept out of kDeviceKeys because its members go into a map of their own.
constexpr std::string_view kStats = "system-stats";

// The key to keep a member under, or "" when the check does not read it:
// only the keys a check reads are kept, so an answer of many others costs
// nothing.
std::string KeptKey(std::string_view key, bool cut, std::span<const std::string_view> wanted) {
  // A cut key may be only the start of a longer name, so it cannot be matched.
  if (cut) return "";
  for (std::string_view w : wanted)
    if (key == w) return std::string(key);
  return "";
}

void KeepMember(DeviceFields& into, const std::string& key, const DeviceValue& value) {
  if (!key.empty()) into[key] = value;
}

// Marks a nested object or list. The field readers find no text or number in it and move on, and
// storing it replaces an earlier scalar under the same key.
const DeviceValue kContainer{Kind::kContainer, "", false};

// Only colons and case are evened out: "AA:BB:0C" becomes "aabb0c", while other separators stay.
std::string NormalMac(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out += c;
  return ToLower(out);
}

}  // namespace

// Formats in scientific form first to learn the exponent, then picks the final form. 1500000 gives
// "1.5e+06" and stays so, while 42.5 gives "4.25e+01", whose exponent 1 leads to "42.5".
std::string NumberText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  // from_chars takes no leading plus: with "+06" left whole, exp would stay 0 and a million would
  // come out in fixed form.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, so s must not be read after it.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string GetStringField(const DeviceFields& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const DeviceValue* v = Present(obj, key);
    if (v == nullptr) continue;
    // A text that is empty once trimmed is still an answer and ends the search, without a look at
    // the later keys.
    if (v->kind == Kind::kString || v->kind == Kind::kBool) return std::string(TrimSpace(v->text));
    if (auto d = NumberValue(*v)) return NumberText(*d);
  }
  return "";
}

// A result of 0 can mean a real zero or nothing readable; UnifiDeviceFacts treats both as missing.
double GetFloatField(const DeviceFields& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const DeviceValue* v = Present(obj, key);
    if (v == nullptr) continue;
    if (auto d = NumberValue(*v)) return *d;
    if (v->kind == Kind::kString) {
      if (auto d = FloatFromText(v->text)) return *d;
    }
  }
  return 0;
}

int64_t GetInt64Field(const DeviceFields& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const DeviceValue* v = Present(obj, key);
    if (v == nullptr) continue;
    if (v->kind == Kind::kNumber && !v->cut) {
      // Whole numbers exactly, past the 53 bits a double holds.
      if (auto n = ParseInt64(v->text); n.ok()) return *n;
    }
    // Fractions and exponent forms end up here: 2.9 gives 2. A cut number gives none and falls
    // through to the next key.
    if (auto d = NumberValue(*v)) return TruncateToInt64(*d);
    if (v->kind == Kind::kString) {
      if (auto n = ParseInt64(TrimSpace(v->text)); n.ok()) return *n;
    }
  }
  return 0;
}

// --- MikroTik resource ---------------------------------------------------------

MikrotikResource MikrotikResourceFacts(const DeviceFields& fields) {
  MikrotikResource r;
  r.uptime_seconds = ParseMikrotikUptime(GetStringField(fields, {"uptime"}));
  r.cpu_load = GetFloatField(fields, {"cpu-load", "cpu_load", "cpuLoad"});
  r.total_memory = GetInt64Field(fields, {"total-memory", "total_memory", "totalMemory"});
  r.free_memory = GetInt64Field(fields, {"free-memory", "free_memory", "freeMemory"});
  r.version = GetStringField(fields, {"version"});
  r.model = GetStringField(fields, {"board-name", "board_name", "boardName"});
  // Tested here rather than added to the key list above, so that a blank board name also falls
  // back to the platform.
  if (r.model.empty()) r.model = GetStringField(fields, {"platform"});
  return r;
}

// Begin counts a list element before its members arrive, so a count of 1 means the first element
// is being read. Deeper values fail the depth test.
bool MikrotikResourceReader::Collecting(size_t depth) const {
  if (shape_ == Shape::kObject) return depth == 1;
  return shape_ == Shape::kList && depth == 2 && elements_ == 1;
}

void MikrotikResourceReader::Begin(size_t depth, bool object) {
  if (depth == 0) {
    shape_ = object ? Shape::kObject : Shape::kList;
  } else if (shape_ == Shape::kList && depth == 1) {
    ++elements_;
    // Once set, the flag stays: [{"uptime":"1d"},3] is refused in Finish although its first
    // element was read.
    stray_element_ |= !object;
  } else if (Collecting(depth)) {
    KeepMember(fields_, key_, kContainer);
  }
}

void MikrotikResourceReader::Key(size_t depth, std::string_view key, bool cut) {
  if (Collecting(depth)) key_ = KeptKey(key, cut, kResourceKeys);
}

void MikrotikResourceReader::Scalar(size_t depth, const DeviceValue& value) {
  if (depth == 0) {
    shape_ = Shape::kOther;
  } else if (shape_ == Shape::kList && depth == 1) {
    ++elements_;
    stray_element_ = true;
  } else if (Collecting(depth)) {
    KeepMember(fields_, key_, value);
  }
}

ostrel::Result<MikrotikResource> MikrotikResourceReader::Finish() {
  if (Error err = stream_.Finish()) return err;
  // An empty list is refused, but an empty object passes and yields facts from an empty map.
  const bool object = shape_ == Shape::kObject || (shape_ == Shape::kList && elements_ > 0 && !stray_element_);
  if (!object) return Error::New("expected an object or a list of objects from the device");
  return MikrotikResourceFacts(fields_);
}

// --- MikroTik health -----------------------------------------------------------

void MikrotikHealthReader::Begin(size_t depth, bool object) {
  if (depth == 0) {
    list_ = !object;
  } else if (depth == 1) {
    stray_element_ |= !object;
    // Without this reset the name of one entry could pair with the value of the next.
    entry_.clear();
    key_.clear();
  } else if (depth == 2) {
    KeepMember(entry_, key_, kContainer);
  }
}

// Judges an entry only when it closes, since "value" may come before "name". A temperature entry
// whose value is 0 or unreadable leaves found_ unset, so a later entry can still supply it.
void MikrotikHealthReader::End(size_t depth) {
  if (depth != 1 || !list_ || found_) return;
  if (ToLower(GetStringField(entry_, {"name"})).find("temperature") == std::string::npos) return;
  if (const double t = GetFloatField(entry_, {"value"}); t > 0) found_ = t;
}

void MikrotikHealthReader::Key(size_t depth, std::string_view key, bool cut) {
  if (depth == 2) key_ = KeptKey(key, cut, kHealthKeys);
}

void MikrotikHealthReader::Scalar(size_t depth, const DeviceValue& value) {
  if (depth == 1) stray_element_ = true;
  if (depth == 2) KeepMember(entry_, key_, value);
}

std::optional<double> MikrotikHealthReader::Finish() {
  // A fault or a stray element anywhere discards a temperature that was already found.
  if (stream_.Finish() || !list_ || stray_element_) return std::nullopt;
  return found_;
}

// --- UniFi devices -------------------------------------------------------------

UnifiDevice UnifiDeviceFacts(const DeviceFields& d, const DeviceFields& stats) {
  UnifiDevice u;
  u.model = GetStringField(d, {"model"});
  u.version = GetStringField(d, {"version"});
  u.uptime_seconds = GetInt64Field(d, {"uptime"});
  u.cpu_load = GetFloatField(d, {"cpu"});
  // A device that reports exactly 0 is also looked up in the stats; when those lack the key, the
  // result is 0 again.
  if (u.cpu_load == 0) u.cpu_load = GetFloatField(stats, {"cpu"});
  u.memory_percent = GetFloatField(d, {"mem"});
  if (u.memory_percent == 0) u.memory_percent = GetFloatField(stats, {"mem"});
  u.connected_clients = GetInt64Field(d, {"num_sta", "user-num_sta"});
  u.ip = GetStringField(d, {"ip"});
  u.mac = GetStringField(d, {"mac"});
  // A negative reading becomes 0, the value for no temperature. When "temperatures" is a list it
  // is kept as a container and skipped.
  u.temperature = std::max(0.0, GetFloatField(d, {"general_temperature", "temperatures"}));
  return u;
}

// A blank device_mac, or one of colons alone, leaves mac_ empty, which switches Consider and
// Finish to the gateway rule.
UnifiDeviceReader::UnifiDeviceReader(std::string_view device_mac)
    : mac_(NormalMac(TrimSpace(device_mac))), stream_(*this) {}

// Depths: 1 the top-level members, 2 the elements of "data", 3 a device's
// members, 4 the members of its "system-stats".
void UnifiDeviceReader::Begin(size_t depth, bool object) {
  if (depth == 0) {
    top_object_ = object;
  } else if (depth == 1) {
    if (in_data_) data_ = object ? Data::kOther : Data::kList;
  } else if (!in_data_ || data_ != Data::kList) {
    return;
  } else if (depth == 2) {
    in_device_ = object;
    if (object) {
      ++devices_;
      // The previous device was moved out of current_ at its End, so it must be set afresh before
      // members arrive.
      current_ = {};
      key_.clear();
    } else {
      stray_element_ = true;
    }
  } else if (in_device_ && (depth == 3 || (depth == 4 && in_stats_))) {
    // Handled before Member so that the object fills current_.stats instead of being kept as a
    // container. Clearing lets a repeated "system-stats" replace the earlier one; a list in its
    // place leaves the stats empty.
    if (depth == 3 && key_ == kStats) {
      in_stats_ = object;
      current_.stats.clear();
      stats_key_.clear();
      return;
    }
    Member(depth, kContainer);
  }
}

void UnifiDeviceReader::End(size_t depth) {
  if (!in_data_ || data_ != Data::kList || !in_device_) return;
  // Any container closing at this depth may clear the flag, because only "system-stats" sets it.
  if (depth == 3) in_stats_ = false;
  if (depth == 2) {
    in_device_ = false;
    Consider(std::move(current_));
  }
}

void UnifiDeviceReader::Key(size_t depth, std::string_view key, bool cut) {
  if (depth == 1) {
    // Stays true until the next top-level key, so everything nested in "data" is seen with it set.
    in_data_ = !cut && key == "data";
    if (in_data_) {
      // A repeated key keeps its last value: start again.
      data_ = Data::kMissing;
      devices_ = 0;
      stray_element_ = false;
      first_.reset();
      gateway_.reset();
      chosen_.reset();
    }
  } else if (in_device_ && depth == 3) {
    key_ = !cut && key == kStats ? std::string(kStats) : KeptKey(key, cut, kDeviceKeys);
  } else if (in_stats_ && depth == 4) {
    stats_key_ = KeptKey(key, cut, kStatsKeys);
  }
}

void UnifiDeviceReader::Scalar(size_t depth, const DeviceValue& value) {
  // Covers "data":null and other plain values, which Finish then refuses.
  if (depth == 1 && in_data_) data_ = Data::kOther;
  if (!in_data_ || data_ != Data::kList) return;
  if (depth == 2) stray_element_ = true;
  if (!in_device_) return;
  // A plain value given after a "system-stats" object replaces it, so the stats gathered so far
  // go.
  if (depth == 3 && key_ == kStats) {
    current_.stats.clear();
    return;
  }
  if (depth == 3 || (depth == 4 && in_stats_)) Member(depth, value);
}

void UnifiDeviceReader::Member(size_t depth, const DeviceValue& value) {
  if (depth == 3)
    KeepMember(current_.fields, key_, value);
  else
    KeepMember(current_.stats, stats_key_, value);
}

// Called once for each device as it closes, in the order of the answer, so at most three
// candidates are held however long the list is.
void UnifiDeviceReader::Consider(Kept device) {
  if (!mac_.empty()) {
    if (!chosen_ && NormalMac(GetStringField(device.fields, {"mac"})) == mac_) chosen_ = std::move(device);
    return;
  }
  const std::string model = ToLower(GetStringField(device.fields, {"model"}));
  const bool gateway = ToLower(GetStringField(device.fields, {"type"})) == "ugw" || model.starts_with("udm") ||
                       model.starts_with("usg") || model.starts_with("uxg");
  // Copied, not moved, because the same device may also become gateway_ on the next line.
  if (!first_) first_ = device;
  if (!gateway_ && gateway) gateway_ = std::move(device);
}

ostrel::Result<std::optional<UnifiDevice>> UnifiDeviceReader::Finish() {
  if (Error err = stream_.Finish()) return Error::New(std::string(kNoUnifiDevices) + ": " + err.Text());
  if (!top_object_ || data_ != Data::kList || devices_ == 0 || stray_element_) return Error::New(kNoUnifiDevices);
  // With a wanted address only chosen_ counts: no match gives nullopt, not the first device.
  // Without one, first_ is set whenever devices_ is above 0, so pick holds a device.
  const std::optional<Kept>& pick = !mac_.empty() ? chosen_ : gateway_ ? gateway_ : first_;
  if (!pick) return std::optional<UnifiDevice>();
  return std::optional<UnifiDevice>(UnifiDeviceFacts(pick->fields, pick->stats));
}

}  // namespace ostrel::checkers
