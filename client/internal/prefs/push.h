// Where the client's push alerts are published: the push service's base
// address and the topic on it. Both are settings, so a user can move off the
// shared default topic; the shell's code picture and the settings view read
// the same values.
#pragma once

#include <string>

#include "client/internal/prefs/store.h"

namespace ostrel::prefs {

inline constexpr char kKeyPushBaseUrl[] = "ostrel.push.base_url";
inline constexpr char kKeyPushTopic[] = "ostrel.push.topic";
inline constexpr char kDefaultPushBaseUrl[] = "https://ntfy.sh";
inline constexpr char kDefaultPushTopic[] = "os_ntfy_sec_8f3a5c1e9b7d2046af1c3e58";

struct PushSettings {
  std::string base_url = kDefaultPushBaseUrl;
  std::string topic = kDefaultPushTopic;
  // The subscription link: base address, "/", topic.
  std::string SubscriptionAddress() const { return base_url + "/" + topic; }
};

// The stored values, or the defaults (also without a store).
PushSettings LoadPushSettings(const Store* store);

}  // namespace ostrel::prefs
