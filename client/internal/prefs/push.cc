/*
 * Reads the push address and topic, replacing each separately by its default when it is missing or
 * stored empty.
 */
#include "client/internal/prefs/push.h"

namespace ostrel::prefs {

PushSettings LoadPushSettings(const Store* store) {
  PushSettings p;
  if (store == nullptr) return p;
  p.base_url = store->GetString(kKeyPushBaseUrl, kDefaultPushBaseUrl);
  p.topic = store->GetString(kKeyPushTopic, kDefaultPushTopic);
  if (p.base_url.empty()) p.base_url = kDefaultPushBaseUrl;
  if (p.topic.empty()) p.topic = kDefaultPushTopic;
  return p;
}

}  // namespace ostrel::prefs
