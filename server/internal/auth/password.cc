#include "server/internal/auth/password.h"

#include <argon2.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"

namespace ostrel::auth {

namespace {

// Stored hashes whose salt or key is shorter than this are refused: they
// would make a match cheap to forge.
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMinKeyBytes = 16;

// How far above the caller's nice value hashes run. Their CPU is only
// lowered where other threads want it: a flood of sign-ins then slows the
// sign-ins, not the IO threads and health probes beside them.
constexpr int kHashNiceIncrement = 10;

// Where the system has it, the calling thread runs only when no other
// thread wants the CPU: a nice value alone still leaves the library's lane
// threads, together, a large share beside the IO threads.
void RunOnlyWhenIdle() {
#ifdef SCHED_IDLE
  sched_param none{};
  (void)sched_setscheduler(0, SCHED_IDLE, &none);
#endif
}

// Runs fn on a thread of its own at a raised nice value, which the library's
// lane threads inherit (on Linux a nice value belongs to one thread, and a
// raised one cannot be lowered again without privilege, so no pool thread is
// used). Without a thread to spare it runs fn here, at the caller's priority.
void RunLowPriority(const std::function<void()>& fn) {
  const int nice = std::min(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) + kHashNiceIncrement, 19);
  try {
    std::thread lane([&fn, nice] {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
      RunOnlyWhenIdle();
      fn();
    });
    lane.join();
  } catch (const std::system_error&) {
    fn();
  }
}

constexpr std::string_view kDummyPassword = "ostrel-placeholder-for-unknown-users!";
static_assert(kDummyPassword.size() == 37);

struct ParsedHash {
  uint32_t memory = 0, iterations = 0, parallelism = 0;
  std::string salt, key;
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s = s.substr(i + 1);
  }
}

bool ParseNumber(std::string_view text, std::string_view prefix, uint64_t max, uint32_t& out) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text = text.substr(prefix.size());
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::optional<ParsedHash> ParseHash(std::string_view encoded) {
  auto parts = Split(encoded, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return std::nullopt;
  uint32_t version = 0;
  if (!ParseNumber(parts[2], "v=", UINT32_MAX, version) || version != ARGON2_VERSION_13) return std::nullopt;
  auto costs = Split(parts[3], ',');
  ParsedHash h;
  if (costs.size() != 3 || !ParseNumber(costs[0], "m=", UINT32_MAX, h.memory) ||
      !ParseNumber(costs[1], "t=", UINT32_MAX, h.iterations) || !ParseNumber(costs[2], "p=", 255, h.parallelism)) {
    return std::nullopt;
  }
  auto salt = Base64RawStdDecode(parts[4]);
  auto key = Base64RawStdDecode(parts[5]);
  if (!salt.ok() || !key.ok()) return std::nullopt;
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  return h;
}

}  // namespace

const Error& ErrPasswordTooShort() {
  static const Error e = Error::New("password must be at least 12 characters");
  return e;
}
Error CheckPasswordLength(std::string_view password) { return password.size() < 12 ? ErrPasswordTooShort() : Error(); }
const Error& ErrPasswordMismatch() {
  static const Error e = Error::New("password does not match");
  return e;
}
const Error& ErrInvalidHash() {
  static const Error e = Error::New("invalid password hash format");
  return e;
}

const Error& ErrHashingBusy() {
  static const Error e = Error::New("password hashing busy; please try again later");
  return e;
}

PasswordManager::PasswordManager(Argon2Params params, int limit)
    : params_(params), slots_(std::max(limit, 1)), max_waiting_(slots_ * kWaitingPerSlot), free_slots_(slots_) {}

PasswordManager::~PasswordManager() {
  for (const Block& b : kept_) std::free(b.data);
}

std::vector<PasswordManager::Block> PasswordManager::TakeKeptIfIdleLocked() {
  if (free_slots_ < slots_ || waiting_ > 0) return {};
  return std::move(kept_);
}

Result<PasswordManager::Slot> PasswordManager::TakeSlot(const Context& ctx, SlotWait wait) {
  // Registered before locking: the callback takes the lock itself, and runs
  // at once for a context that has already ended.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(slots_mu_);
    slot_freed_.notify_all();
  });
  std::unique_lock lock(slots_mu_);
  if (free_slots_ == 0 && wait == SlotWait::kBounded && waiting_ >= max_waiting_) return ErrHashingBusy();
  ++waiting_;
  while (free_slots_ == 0 && !ctx.Done()) {
    if (auto left = ctx.Remaining())
      slot_freed_.wait_for(lock, *left);
    else
      slot_freed_.wait(lock);
  }
  --waiting_;
  // A request whose client has left gives up its place without hashing.
  if (Error err = ctx.Err()) {
    // The wake-up of a freed slot may have reached this waiter just as it
    // gave up: pass it on, or the slot stays free while the others sleep.
    if (free_slots_ > 0) slot_freed_.notify_one();
    auto drop = TakeKeptIfIdleLocked();
    lock.unlock();
    for (const Block& b : drop) std::free(b.data);
    return err;
  }
  --free_slots_;
  return Slot(this);
}

int PasswordManager::Waiting() {
  std::lock_guard lock(slots_mu_);
  return waiting_;
}

void PasswordManager::ReleaseSlot() {
  std::vector<Block> drop;
  {
    std::lock_guard lock(slots_mu_);
    ++free_slots_;
    slot_freed_.notify_one();
    drop = TakeKeptIfIdleLocked();
  }
  for (const Block& b : drop) std::free(b.data);
}

namespace {
// The manager whose computation runs on this thread, for Argon2's callbacks.
thread_local PasswordManager* tl_manager = nullptr;
}  // namespace

int PasswordManager::Allocate(uint8_t** memory, size_t bytes) {
  PasswordManager& m = *tl_manager;
  {
    std::lock_guard lock(m.slots_mu_);
    auto it = std::find_if(m.kept_.begin(), m.kept_.end(), [&](const Block& b) { return b.size == bytes; });
    if (it != m.kept_.end()) {
      *memory = it->data;
      m.kept_.erase(it);
      return ARGON2_OK;
    }
  }
  *memory = static_cast<uint8_t*>(std::malloc(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void PasswordManager::Deallocate(uint8_t* memory, size_t bytes) {
  PasswordManager& m = *tl_manager;
  {
    std::lock_guard lock(m.slots_mu_);
    if (m.kept_.size() < static_cast<size_t>(m.slots_)) {
      m.kept_.push_back({memory, bytes});
      return;
    }
  }
  std::free(memory);
}

Error PasswordManager::Derive(const Context& ctx, SlotWait wait, std::string_view password, std::string_view salt,
                              uint32_t memory, uint32_t iterations, uint32_t parallelism, std::string& key) {
  auto slot = TakeSlot(ctx, wait);
  if (!slot.ok()) return slot.error();
  int rc = ARGON2_OK;
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(key.data());
  c.outlen = static_cast<uint32_t>(key.size());
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));  // read only: no clearing flag
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = iterations;
  c.m_cost = memory;
  c.lanes = parallelism;
  c.threads = parallelism;
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = &PasswordManager::Allocate;
  c.free_cbk = &PasswordManager::Deallocate;
  c.flags = ARGON2_DEFAULT_FLAGS;
  RunLowPriority([&] {
    tl_manager = this;
    rc = argon2_ctx(&c, Argon2_id);
    tl_manager = nullptr;
  });
  if (rc != ARGON2_OK) return Error::New(fmt::format("argon2: {}", argon2_error_message(rc)));
  return {};
}

Result<std::string> PasswordManager::Hash(std::string_view password, const Context& ctx) {
  return MakeHash(password, ctx, SlotWait::kUnbounded);
}

Result<std::string> PasswordManager::MakeHash(std::string_view password, const Context& ctx, SlotWait wait) {
  if (Error err = CheckPasswordLength(password)) return err;
  auto salt = RandomBytes(params_.salt_length);
  if (!salt.ok()) return Error::Wrap("generating salt", salt.error());
  std::string key(params_.key_length, '\0');
  if (Error err = Derive(ctx, wait, password, *salt, params_.memory, params_.iterations, params_.parallelism, key))
    return err;
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, params_.memory, params_.iterations,
                     params_.parallelism, Base64RawStdEncode(*salt), Base64RawStdEncode(key));
}

Result<VerifyResult> PasswordManager::Verify(std::string_view password, std::string_view encoded, const Context& ctx,
                                             SlotWait wait) {
  auto h = ParseHash(encoded);
  if (!h || h->salt.size() < kMinSaltBytes || h->key.size() < kMinKeyBytes) return ErrInvalidHash();
  std::string key(h->key.size(), '\0');
  if (Error err = Derive(ctx, wait, password, h->salt, h->memory, h->iterations, h->parallelism, key)) {
    if (err.Is(ErrHashingBusy()) || ctx.Done()) return err;
    // libargon2 refuses costs it cannot run (t=0, p=0, m<8p): never a match.
    return ErrInvalidHash();
  }
  if (!ConstantTimeEqual(key, h->key)) return ErrPasswordMismatch();
  VerifyResult r;
  r.matches = true;
  r.needs_rehash =
      h->memory < params_.memory || h->iterations < params_.iterations || h->parallelism < params_.parallelism;
  return r;
}

Error PasswordManager::DummyVerify(std::string_view password, const Context& ctx) {
  std::string dummy;
  {
    std::lock_guard lock(dummy_mu_);
    dummy = dummy_hash_;
  }
  if (dummy.empty()) {
    // Made on first need, in the same line as the sign-in's own hash and
    // without holding the lock; one that could not be made (line full,
    // client gone) is left to the next caller.
    auto h = MakeHash(kDummyPassword, ctx, SlotWait::kBounded);
    if (!h.ok()) return h.error();
    std::lock_guard lock(dummy_mu_);
    if (dummy_hash_.empty()) dummy_hash_ = std::move(*h);
    dummy = dummy_hash_;
  }
  auto verified = Verify(password, dummy, ctx, SlotWait::kBounded);
  if (!verified.ok() && (verified.error().Is(ErrHashingBusy()) || ctx.Done())) return verified.error();
  return {};
}

}  // namespace ostrel::auth
