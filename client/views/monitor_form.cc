#include "client/views/monitor_form.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/ui/controls.h"
#include "client/views/monitor_health.h"

namespace ostrel::views {

namespace {

constexpr float kLabelWidth = 190;

std::string Id(FormInput input) { return "##mf" + std::to_string(static_cast<int>(input)); }

// A labelled row: the label, then the control filling the rest of the line.
void RowLabel(const std::string& label) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  ImGui::SameLine(kLabelWidth);
  ImGui::SetNextItemWidth(-1);
}

// A drop-down over options; returns the chosen one when it changed.
std::optional<std::string> Combo(const std::string& id, const std::string& current,
                                 const std::vector<std::string>& options) {
  std::optional<std::string> chosen;
  const char* preview = current.empty() ? "(Select one)" : current.c_str();
  if (ImGui::BeginCombo(id.c_str(), preview)) {
    for (const std::string& o : options) {
      if (ImGui::Selectable(o.c_str(), o == current)) chosen = o;
    }
    ImGui::EndCombo();
  }
  return chosen;
}

void Text(FormInput input, std::string& value, ImGuiInputTextFlags flags = 0) {
  const std::string hint(InputHint(input));
  ImGui::InputTextWithHint(Id(input).c_str(), hint.c_str(), &value, flags);
}

}  // namespace

void MonitorFormDialog::DrawInput(FormInput input) {
  MonitorFormInputs& in = model_.inputs();
  switch (input) {
    case FormInput::kMethod:
      if (auto c = Combo(Id(input), in.method, HttpMethods())) in.method = *c;
      break;
    case FormInput::kRecordType:
      if (auto c = Combo(Id(input), in.record_type, DnsRecordTypes())) in.record_type = *c;
      break;
    case FormInput::kUseTls: ImGui::Checkbox(("Use HTTPS / TLS (Recommended)" + Id(input)).c_str(), &in.use_tls); break;
    case FormInput::kUnifiOs:
      ImGui::Checkbox(("UniFi OS Console (UDM / CloudKey)" + Id(input)).c_str(), &in.unifi_os);
      break;
    case FormInput::kSkipVerification:
      ImGui::Checkbox(("Disable TLS Cert Verification (Self-Signed)" + Id(input)).c_str(), &in.skip_verification);
      break;
    case FormInput::kMode:
      if (auto c = Combo(Id(input), in.mode, DeviceModes())) model_.SelectMode(*c);
      break;
    case FormInput::kSnmpVersion:
      if (auto c = Combo(Id(input), in.snmp_version, SnmpVersions())) in.snmp_version = *c;
      break;
    case FormInput::kDevicePassword:
    case FormInput::kApiToken: Text(input, *TextOf(in, input), ImGuiInputTextFlags_Password); break;
    default:
      if (std::string* text = TextOf(in, input)) Text(input, *text);
      break;
  }
}

void MonitorFormDialog::DrawInputs() {
  MonitorFormInputs& in = model_.inputs();
  RowLabel("Quick Template");
  const std::vector<std::string>& entries = TemplateEntries();
  const auto chosen = model_.SelectedTemplate();
  if (ImGui::BeginCombo("##mf_template", chosen ? entries[*chosen].c_str() : "(Select one)")) {
    for (size_t i = 0; i < entries.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(entries[i].c_str(), chosen == i)) model_.ApplyTemplate(i);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  RowLabel("Monitor Name");
  Text(FormInput::kName, in.name);
  RowLabel("Monitor Type");
  DrawTypeCombo();
  RowLabel("Heartbeat Interval (s)");
  Text(FormInput::kInterval, in.interval);
  RowLabel("Probe Timeout (s)");
  Text(FormInput::kTimeout, in.timeout);
  RowLabel("Max Retries");
  Text(FormInput::kRetries, in.retries);
  ImGui::Checkbox("Enabled##mf_enabled", &in.enabled);
  ImGui::SameLine();
  ImGui::Checkbox("Upside-Down Mode (Alert when probe succeeds / up)##mf_upside", &in.upside_down);
}

// The types the server has no checker for are marked in the list and, once
// chosen, under it: such a monitor is stored and never checked.
void MonitorFormDialog::DrawTypeCombo() {
  MonitorFormInputs& in = model_.inputs();
  if (ImGui::BeginCombo("##mf_type", in.type.c_str())) {
    for (const std::string& type : MonitorTypes()) {
      if (ImGui::Selectable(type.c_str(), type == in.type)) model_.SelectType(type);
      if (!ServerChecksType(type)) {
        ImGui::SameLine();
        ImGui::TextColored(ui::ImportanceColor(ui::Importance::kLow), "(stored only)");
      }
    }
    ImGui::EndCombo();
  }
  if (!ServerChecksType(in.type)) {
    ImGui::Dummy(ImVec2(kLabelWidth - ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::SameLine();
    ui::Label(std::string("⚠️ ") + kNotCheckedNote, {.importance = ui::Importance::kWarning, .wrap = true});
  }
}

void MonitorFormDialog::DrawTypeBlock() {
  const TypeBlock block = model_.CurrentBlock();
  if (!block.header.empty()) ui::Label(block.header, {.bold = true});
  if (block.rows.empty()) {
    ui::Label(block.note, {.wrap = true});
    return;
  }
  for (const FormRow& row : block.rows) {
    RowLabel(row.label);
    DrawInput(row.input);
  }
}

void MonitorFormDialog::DrawContent(ui::DialogFrame& frame) {
  bool save = false, cancel = false;
  // The bottom bar at the dialog's foot: error line, note, buttons; the
  // scrolled inputs take the rest.
  const ImGuiStyle& st = ImGui::GetStyle();
  const float wrap = ImGui::GetContentRegionAvail().x;
  std::vector<std::pair<std::string, ui::Importance>> lines;
  if (!model_.ErrorLine().empty()) lines.emplace_back(model_.ErrorLine(), ui::Importance::kDanger);
  if (model_.ReadOnly()) lines.emplace_back(MonitorFormModel::ReadOnlyNote(), ui::Importance::kLow);
  float needed = ImGui::GetFrameHeight();
  for (const auto& [text, importance] : lines)
    needed += ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y + st.ItemSpacing.y;
  ImGui::BeginChild("##mf_scroll", ImVec2(0, -(needed + st.ItemSpacing.y)), false);
  DrawInputs();
  ImGui::Separator();
  DrawTypeBlock();
  ImGui::Separator();
  if (ui::IconButton("test", "Test Connection / Validate Syntax", "mf_test")) model_.RunTest();
  ImGui::SameLine();
  const FormMessage& test = model_.TestLine();
  ui::Label(test.text, {.importance = test.importance, .wrap = true});
  ImGui::EndChild();

  const float gap = ImGui::GetContentRegionAvail().y - needed;
  if (gap > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + gap);
  for (const auto& [text, importance] : lines) ui::Label(text, {.importance = importance, .wrap = true});
  const float save_width = model_.ReadOnly() ? 0 : 150;
  const float width = save_width + 80 + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  if (ImGui::Button("Cancel##mf_cancel", ImVec2(80, 0))) cancel = true;
  if (!model_.ReadOnly()) {
    ImGui::SameLine();
    save = ui::IconButton("verify", "Save Monitor", "mf_save", ui::Importance::kHigh, ImVec2(save_width, 0));
  }

  // Acted on after drawing: closing hands the body on once the frame is done.
  if (cancel) frame.Close();
  if (!save || saved_) return;
  auto result = model_.Save();
  if (auto* body = std::get_if<json::Value>(&result)) {
    saved_ = true;
    frame.Close([cb = on_save_, b = std::move(*body)] {
      if (cb) cb(b);
    });
  }
}

bool MonitorFormDialog::PressSave() {
  if (saved_) return false;
  auto result = model_.Save();
  auto* body = std::get_if<json::Value>(&result);
  if (body == nullptr) return false;
  saved_ = true;
  Hide();
  if (on_save_) on_save_(*body);
  return true;
}

void ShowMonitorFormModal(ui::Window* parent, std::optional<types::MonitorDTO> monitor,
                          MonitorFormSaveCallback on_save) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<MonitorFormDialog>(monitor, std::move(on_save)));
}

}  // namespace ostrel::views
