// The monitor form's state and rules, without drawing: its inputs, the type
// blocks, the quick templates, the pre-fill from a monitor, the local checks
// and the request body. Not thread-safe: the dialog owns one model and uses
// it on the UI thread only (the form starts no tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/ui/theme.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// The inputs shared by every monitor type; a type's block shows some of them.
enum class FormInput {
  kName,
  kInterval,
  kTimeout,
  kRetries,
  kUrl,
  kMethod,
  kKeyword,
  kJsonPointer,
  kHost,
  kPort,
  kRecordType,
  kDsn,
  kContainer,
  kDockerUrl,
  kDeviceUser,
  kDevicePassword,
  kApiToken,
  kSite,
  kMac,
  kUseTls,
  kUnifiOs,
  kSkipVerification,
  kMode,
  kSnmpCommunity,
  kSnmpVersion,
  kSnmpPort,
};

inline constexpr char kModeRest[] = "REST API (Authenticated)";
inline constexpr char kModeSnmp[] = "SNMP (Unauthenticated / Community)";

// The values of every input, as typed.
struct MonitorFormInputs {
  std::string name;
  std::string type = "http";
  std::string interval = "60";
  std::string timeout = "10";
  std::string retries = "1";
  bool enabled = true;
  bool upside_down = false;
  std::string url;
  std::string method = "GET";
  std::string keyword;
  std::string json_pointer;
  std::string host;
  std::string port;
  std::string record_type = "A";
  std::string dsn;
  std::string container;
  std::string docker_url;  // the Docker Engine API address the checker asks
  std::string device_user;
  std::string device_password;
  std::string api_token;
  std::string site = "default";
  std::string mac;
  bool use_tls = true;
  bool unifi_os = true;
  bool skip_verification = false;
  std::string mode = kModeRest;
  std::string snmp_community = "public";
  std::string snmp_version = "v2c";
  std::string snmp_port = "161";
};

// The input's text in in, or nullptr for a check box.
std::string* TextOf(MonitorFormInputs& in, FormInput input);
// The check box's value in in, or nullptr for a text input.
bool* FlagOf(MonitorFormInputs& in, FormInput input);

// Drop-down choices, in their order.
const std::vector<std::string>& MonitorTypes();
const std::vector<std::string>& HttpMethods();
const std::vector<std::string>& DnsRecordTypes();
const std::vector<std::string>& DeviceModes();
const std::vector<std::string>& SnmpVersions();
// Template entries; the first selects nothing.
const std::vector<std::string>& TemplateEntries();

// One labelled row of a type block.
struct FormRow {
  std::string label;
  FormInput input;
  bool operator==(const FormRow&) const = default;
};

// What the type area shows for the selected type and mode.
struct TypeBlock {
  std::string header;         // empty: no header
  std::vector<FormRow> rows;  // empty: only the note
  std::string note;           // a plain label instead of rows
};

// A message line's text and style.
struct FormMessage {
  std::string text;
  ui::Importance importance = ui::Importance::kLow;
};

// The hint texts of the inputs that have one.
std::string_view InputHint(FormInput input);

class MonitorFormModel {
 public:
  // Fills the inputs from monitor when given (edit, clone).
  explicit MonitorFormModel(const std::optional<types::MonitorDTO>& monitor = std::nullopt);

  // "Edit Monitor (name)" for a stored monitor, else "Add New Monitor".
  const std::string& Title() const { return title_; }
  // A stored monitor (id above 0) is shown for review: the server offers no
  // way to change one, and saving would create a duplicate.
  bool ReadOnly() const { return read_only_; }
  static std::string_view ReadOnlyNote();

  MonitorFormInputs& inputs() { return in_; }
  const MonitorFormInputs& inputs() const { return in_; }

  // Selecting keeps every input's value; an unknown type selects "http".
  void SelectType(std::string_view type);
  void SelectMode(std::string_view mode);
  // Index into TemplateEntries(): the entry stays selected; the first entry
  // changes nothing else, an unknown index nothing at all.
  void ApplyTemplate(size_t index);
  // nullopt until an entry is chosen.
  std::optional<size_t> SelectedTemplate() const { return template_; }
  bool SnmpMode() const { return in_.mode == kModeSnmp; }

  TypeBlock CurrentBlock() const;

  // "Test Connection / Validate Syntax": the local checks, written into the
  // test line, which is also returned.
  FormMessage RunTest();
  // "Save Monitor": the request body of the new monitor, or the first
  // failing check's message (also written into the error line).
  std::variant<std::string, json::Value> Save();

  const FormMessage& TestLine() const { return test_line_; }
  // Empty until the first failed save.
  const std::string& ErrorLine() const { return error_line_; }

 private:
  void Prefill(const types::MonitorDTO& m);
  // The first failing check's message (Save wording when for_save), or "".
  std::string CheckCommon(bool for_save) const;
  std::string CheckType(bool for_save) const;
  json::Value BuildConfig() const;

  MonitorFormInputs in_;
  std::string title_ = "Add New Monitor";
  bool read_only_ = false;
  std::optional<size_t> template_;
  FormMessage test_line_;
  std::string error_line_;
  // Inputs whose stored value came back masked and must be typed again.
  std::set<FormInput> masked_;
};

}  // namespace ostrel::views
