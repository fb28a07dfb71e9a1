// What the MikroTik and UniFi checks keep of a device's JSON answer: the
// readers take the answer as it arrives (JsonStream), keep the few members
// a check reads and give back the facts, so neither the answer nor a tree
// of it is ever held whole. A value that a check does not read never fails
// it, whatever it holds. Not thread-safe; one reader per answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "server/internal/checkers/json_stream.h"

namespace ostrel::checkers {

// The members of one object of an answer that a check reads. A key given
// twice keeps its last value, as JSON decoders commonly do.
using DeviceFields = std::map<std::string, DeviceValue, std::less<>>;

// Field readers. Each takes the first key that is present, not null and
// readable, else goes on to the next; none gives "", 0 or 0. A number that
// is cut, or out of the range of a double, cannot be read.
//   String: text as is, true/false, numbers in their default text form;
//     the result trimmed.
//   Float: a number as is; a text trimmed, one trailing "%" dropped, read as
//     a decimal number.
//   Int64: a number truncated toward zero (clamped to the int64 range); a
//     text trimmed and read as a decimal integer.
std::string GetStringField(const DeviceFields& obj, std::initializer_list<std::string_view> keys);
double GetFloatField(const DeviceFields& obj, std::initializer_list<std::string_view> keys);
int64_t GetInt64Field(const DeviceFields& obj, std::initializer_list<std::string_view> keys);

// The default text form of a number: shortest digits that read back, in
// exponent form ("1e+06", "5e-05") when the decimal exponent is below -4 or
// 6 and above.
std::string NumberText(double v);

// The facts of a RouterOS /rest/system/resource answer.
struct MikrotikResource {
  int64_t uptime_seconds = 0;
  double cpu_load = 0;
  int64_t total_memory = 0;
  int64_t free_memory = 0;
  std::string version;
  std::string model;  // the board name, else the platform; "" when neither
};

// The facts of a resource object's members.
MikrotikResource MikrotikResourceFacts(const DeviceFields& fields);

// Reads a resource answer: one object, or a list of objects of which the
// first is read.
class MikrotikResourceReader final : private JsonSink {
 public:
  MikrotikResourceReader() : stream_(*this) {}
  void Feed(std::string_view bytes) { stream_.Feed(bytes); }
  // Errors: the stream's fault, or "expected an object or a list of objects
  // from the device".
  ostrel::Result<MikrotikResource> Finish();

 private:
  enum class Shape { kNone, kObject, kList, kOther };
  bool Collecting(size_t depth) const;
  void Begin(size_t depth, bool object) override;
  void End(size_t) override {}
  void Key(size_t depth, std::string_view key, bool cut) override;
  void Scalar(size_t depth, const DeviceValue& value) override;

  Shape shape_ = Shape::kNone;
  size_t elements_ = 0;
  bool stray_element_ = false;  // a list element that is no object
  std::string key_;             // the member being read, when the check reads it
  DeviceFields fields_;
  JsonStream stream_;
};

// Reads a RouterOS /rest/system/health answer, a list of objects, for the
// first entry whose "name" holds "temperature" (in any case) with a "value"
// above 0. Any other answer gives none.
class MikrotikHealthReader final : private JsonSink {
 public:
  MikrotikHealthReader() : stream_(*this) {}
  void Feed(std::string_view bytes) { stream_.Feed(bytes); }
  std::optional<double> Finish();

 private:
  void Begin(size_t depth, bool object) override;
  void End(size_t depth) override;
  void Key(size_t depth, std::string_view key, bool cut) override;
  void Scalar(size_t depth, const DeviceValue& value) override;

  bool list_ = false;
  bool stray_element_ = false;
  std::string key_;
  DeviceFields entry_;
  std::optional<double> found_;
  JsonStream stream_;
};

// The facts of one device of a UniFi controller's stat/device answer.
struct UnifiDevice {
  std::string model;
  std::string version;
  int64_t uptime_seconds = 0;
  double cpu_load = 0;        // "cpu", else "cpu" of "system-stats"
  double memory_percent = 0;  // "mem", else "mem" of "system-stats"
  int64_t connected_clients = 0;
  std::string ip;
  std::string mac;
  double temperature = 0;  // 0 when none was given
};

// The facts of a device's members and of the members of its "system-stats".
UnifiDevice UnifiDeviceFacts(const DeviceFields& fields, const DeviceFields& stats);

// The words of a stat/device answer that holds no device to read.
inline constexpr char kNoUnifiDevices[] = "no devices found or unexpected response format from unifi controller";

// Reads a stat/device answer, an object whose "data" lists device objects,
// and picks one device: with device_mac (":" and case ignored) the first
// that has it, else the first gateway, else the first device.
class UnifiDeviceReader final : private JsonSink {
 public:
  explicit UnifiDeviceReader(std::string_view device_mac);
  void Feed(std::string_view bytes) { stream_.Feed(bytes); }
  // The device; nullopt when device_mac names none of them. Errors:
  // kNoUnifiDevices, followed by ": " and the stream's fault when there
  // is one.
  ostrel::Result<std::optional<UnifiDevice>> Finish();

 private:
  struct Kept {
    DeviceFields fields;
    DeviceFields stats;  // the members of its "system-stats" object
  };
  enum class Data { kMissing, kList, kOther };
  void Begin(size_t depth, bool object) override;
  void End(size_t depth) override;
  void Key(size_t depth, std::string_view key, bool cut) override;
  void Scalar(size_t depth, const DeviceValue& value) override;
  void Member(size_t depth, const DeviceValue& value);
  void Consider(Kept device);

  const std::string mac_;
  bool top_object_ = false;
  bool in_data_ = false;  // reading the value of the top-level "data"
  Data data_ = Data::kMissing;
  size_t devices_ = 0;
  bool stray_element_ = false;
  bool in_device_ = false;
  bool in_stats_ = false;
  std::string key_;        // the device member being read, when kept
  std::string stats_key_;  // the "system-stats" member being read, when kept
  Kept current_;
  std::optional<Kept> first_, gateway_, chosen_;
  JsonStream stream_;
};

}  // namespace ostrel::checkers
