#include "server/internal/api/monitors_list_cache.h"

#include "core/pkg/runtime/json.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::api::monitors {

namespace {

// Up to this many monitors are read one by one; for more, one full list is
// cheaper (a cold cache, or many monitors written elsewhere).
constexpr size_t kMaxSingleReads = 4;

Result<std::string> OpenObject(const store::gen::Monitor& m) {
  json::Writer w;
  types::ToJson(w, ToMonitorDTO(m));
  auto text = std::move(w).Finish();
  if (!text.ok()) return text.error();
  text->pop_back();  // the closing brace
  return text;
}

}  // namespace

Result<std::vector<ListPart>> ListCache::Load(const Context& ctx, store::gen::Queries& queries,
                                              const std::vector<store::gen::MonitorVersion>& versions) {
  std::vector<store::gen::MonitorVersion> missing;
  {
    std::lock_guard lock(mu_);
    for (const auto& v : versions) {
      auto it = entries_.find(v.id);
      if (it == entries_.end() || it->second.version != v.version) missing.push_back(v);
    }
  }
  if (!missing.empty()) {
    if (Error err = Refresh(ctx, queries, missing)) return err;
  }

  std::vector<ListPart> parts;
  parts.reserve(versions.size());
  std::lock_guard lock(mu_);
  for (const auto& v : versions) {
    auto it = entries_.find(v.id);
    if (it != entries_.end()) parts.push_back({v.id, it->second.open_object});  // else deleted meanwhile
  }
  if (entries_.size() != parts.size()) {
    // Monitors deleted elsewhere: keep only those listed.
    std::unordered_map<int64_t, Entry> kept;
    for (const auto& p : parts) kept.emplace(p.id, std::move(entries_[p.id]));
    entries_ = std::move(kept);
  }
  return parts;
}

Error ListCache::Refresh(const Context& ctx, store::gen::Queries& queries,
                         const std::vector<store::gen::MonitorVersion>& missing) {
  std::vector<store::gen::Monitor> rows;
  if (missing.size() <= kMaxSingleReads) {
    for (const auto& v : missing) {
      auto m = queries.GetMonitorByID(ctx, v.id);
      if (m.ok()) {
        rows.push_back(std::move(*m));
      } else if (!m.error().Is(store::pg::ErrNoRows())) {
        return m.error();
      }
    }
  } else {
    auto all = queries.ListMonitors(ctx);
    if (!all.ok()) return all.error();
    rows = std::move(*all);
  }

  // A row read after its version may be newer than that version; it is then
  // kept under the older one and read again next time, never the reverse.
  std::unordered_map<int64_t, int64_t> wanted;
  for (const auto& v : missing) wanted[v.id] = v.version;
  std::vector<std::pair<int64_t, Entry>> built;
  for (const auto& m : rows) {
    auto it = wanted.find(m.id);
    if (it == wanted.end()) continue;
    auto text = OpenObject(m);
    if (!text.ok()) return text.error();
    built.emplace_back(m.id, Entry{it->second, std::make_shared<const std::string>(std::move(*text))});
  }
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : built) entries_[id] = std::move(entry);
  return {};
}

void ListCache::Forget(int64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::string JoinListAnswer(const std::vector<ListPart>& parts,
                           const std::function<void(int64_t id, std::string& out)>& extra, size_t extra_size) {
  size_t size = 3;
  for (const auto& p : parts) size += p.open_object->size() + 2 + extra_size;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += *parts[i].open_object;
    if (extra) extra(parts[i].id, out);
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace ostrel::api::monitors
