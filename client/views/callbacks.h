// The actions the main window's shell gives each view. Views never call the
// server; they call these, and the shell makes the requests. An empty
// function means the action does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/pkg/runtime/error.h"
#include "core/pkg/types/names.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// These return nothing, so a handler has to report a failed request by itself. The record comes by
// reference; a handler that works on after the call should take a copy.
struct MonitorDetailCallbacks {
  std::function<void(const types::MonitorDTO&)> OnEdit;
  std::function<void(const types::MonitorDTO&)> OnClone;
  std::function<void(const types::MonitorDTO&)> OnDelete;
  std::function<void(const types::MonitorDTO&)> OnTogglePause;
  std::function<void(const types::MonitorDTO&)> OnAckIncident;
  std::function<void(const types::MonitorDTO&)> OnManualCheck;
  std::function<void(const types::MonitorDTO&, const std::string& reason)> OnDeviceReboot;
};

struct DashboardCallbacks {
  // DashboardView passes a copy that lives only for the call, and calls with its lock released, so
  // the handler may call back into the view.
  std::function<void(const types::MonitorDTO&)> OnSelectMonitor;
  // The dashboard runs this only while ShowsAddMonitor holds.
  std::function<void()> OnAddMonitor;
  std::function<void()> OnRefresh;
};

struct IncidentsCallbacks {
  std::function<void(int64_t incident_id)> OnAcknowledge;
  std::function<void()> OnAcknowledgeAll;
  std::function<void()> OnRefresh;
};

struct MaintenanceCallbacks {
  std::function<void()> OnAddWindow;
  std::function<void()> OnRefresh;
};

struct SettingsCallbacks {
  std::function<void(const std::string& current, const std::string& replacement)> OnChangePassword;
  std::function<void()> OnEnrollTOTP;
  std::function<void()> OnDisableTOTP;
  std::function<void(bool dark)> OnThemeChange;
  std::function<void(bool compact)> OnDensityChange;
  std::function<void(const std::string& zone)> OnTimezoneChange;
  std::function<void()> OnCheckUpdate;
  std::function<void()> OnOpenDownloads;
  // This and the other Initial members are starting values, not actions; left unset, both booleans
  // are false.
  bool InitialThemeDark = false;
  bool InitialDensityCompact = false;
  std::string InitialTimezone;
};

// Each returns the request's error, or no error on success.
struct AdminUsersCallbacks {
  std::function<Error(const types::CreateUserRequest&)> OnCreateUser;
  // The two trailing booleans have the same type, so a handler that swaps them still compiles:
  // disabled comes first, then totp_required.
  std::function<Error(int64_t id, const std::string& display_name, const types::UserRole& role, bool disabled,
                      bool totp_required)>
      OnUpdateUser;
  std::function<Error(int64_t id, const std::string& password, bool must_change)> OnResetPassword;
  std::function<Error(int64_t id)> OnReset2FA;
  std::function<Error(int64_t id)> OnRevokeSessions;
  std::function<Error(int64_t id)> OnDeleteUser;
  // Unlike the others in this struct it has no result, so the view learns nothing of a failed
  // refresh.
  std::function<void()> OnRefresh;
};

struct AdminNotificationsCallbacks {
  std::function<void()> OnAddProvider;
  std::function<void()> OnRefresh;
};

struct AdminAuditCallbacks {
  std::function<void()> OnVerifyChain;
  std::function<void()> OnRefresh;
};

}  // namespace ostrel::views
