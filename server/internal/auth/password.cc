#include "server/internal/auth/password.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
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

// Starts fn on a thread of its own, not joined: fn owns what it uses, so
// that its caller may stop waiting for it. Hashes run at the caller's
// priority: on a host whose CPUs other work keeps busy, a lowered one left a
// sign-in only a sliver of a CPU. What keeps them from crowding out the IO
// threads is how many run at once (HashSlotsFor). false when no thread could
// be made.
bool StartDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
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

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

int HashSlotsFor(const Argon2Params& params, int cpus, int limit) {
  const int threads = std::clamp(static_cast<int>(params.parallelism), 1, std::max(cpus, 1));
  return std::clamp(cpus / threads, 1, std::max(limit, 1));
}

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

// Working memory of finished computations is kept for the next while
// others wait: a hash's tens of MiB, mapped and faulted in anew each time,
// cost the whole process kernel time under a flood of sign-ins. It is given
// back once no computation runs or waits.
struct PasswordManager::Line {
  explicit Line(int n) : slots(n), max_waiting(n * kWaitingPerSlot), free_slots(n) {}
  ~Line() {
    for (const Block& b : kept) std::free(b.data);
  }

  struct Block {
    uint8_t* data;
    size_t size;
  };

  // kept, when no computation runs or waits.
  std::vector<Block> TakeKeptIfIdleLocked() {
    if (free_slots < slots || waiting > 0) return {};
    return std::move(kept);
  }

  void Release() {
    std::vector<Block> drop;
    {
      std::lock_guard lock(mu);
      ++free_slots;
      slot_freed.notify_one();
      drop = TakeKeptIfIdleLocked();
    }
    for (const Block& b : drop) std::free(b.data);
  }

  const int slots;
  const int max_waiting;
  std::mutex mu;
  // Guarded by mu:
  std::condition_variable_any slot_freed;
  int free_slots;
  int waiting = 0;
  bool stopped = false;  // no computation waits for a slot any more
  std::vector<Block> kept;
};

// One computation, owning copies of its inputs so that it can finish after
// its caller has stopped waiting.
struct PasswordManager::Computation {
  Computation(Slot s, std::string_view pw, std::string_view sa, size_t key_size, uint32_t m, uint32_t t, uint32_t p)
      : slot(std::move(s)), password(pw), salt(sa), key(key_size, '\0'), memory(m), iterations(t), parallelism(p) {}
  ~Computation() { OPENSSL_cleanse(password.data(), password.size()); }

  void Run();

  std::optional<Slot> slot;  // given back as soon as the computation ends
  std::string password;
  const std::string salt;
  std::string key;
  const uint32_t memory, iterations, parallelism;

  std::mutex mu;
  // Guarded by mu:
  std::condition_variable_any finished;
  bool done = false;
  int rc = ARGON2_OK;
};

PasswordManager::Slot::~Slot() {
  if (line_) line_->Release();
}

PasswordManager::PasswordManager(Argon2Params params, int limit)
    : params_(params), line_(std::make_shared<Line>(std::max(limit, 1))) {}

PasswordManager::~PasswordManager() = default;

Result<PasswordManager::Slot> PasswordManager::TakeSlot(const Context& ctx, SlotWait wait) {
  Line& l = *line_;
  std::unique_lock lock(l.mu);
  if (l.free_slots == 0 && (l.stopped || (wait == SlotWait::kBounded && l.waiting >= l.max_waiting))) {
    return ErrHashingBusy();
  }
  ++l.waiting;
  const bool got = Wait(ctx, lock, l.slot_freed, [&] { return l.free_slots > 0 || l.stopped; });
  --l.waiting;
  // A request whose client has left gives up its place without hashing, as
  // does every waiter once the line stops.
  if (!got || ctx.Done() || (l.free_slots == 0 && l.stopped)) {
    // The wake-up of a freed slot may have reached this waiter just as it
    // gave up: pass it on, or the slot stays free while the others sleep.
    if (l.free_slots > 0) l.slot_freed.notify_one();
    auto drop = l.TakeKeptIfIdleLocked();
    lock.unlock();
    for (const Line::Block& b : drop) std::free(b.data);
    return got && !ctx.Done() ? ErrHashingBusy() : ctx.Err();
  }
  --l.free_slots;
  return Slot(line_);
}

void PasswordManager::StopWaiting() {
  std::lock_guard lock(line_->mu);
  line_->stopped = true;
  line_->slot_freed.notify_all();
}

int PasswordManager::Waiting() {
  std::lock_guard lock(line_->mu);
  return line_->waiting;
}

namespace {
// The line whose computation runs on this thread, for Argon2's callbacks.
thread_local PasswordManager::Line* tl_line = nullptr;

int AllocateKept(uint8_t** memory, size_t bytes);
void DeallocateKept(uint8_t* memory, size_t bytes);
}  // namespace

void PasswordManager::Computation::Run() {
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(key.data());
  c.outlen = static_cast<uint32_t>(key.size());
  c.pwd = reinterpret_cast<uint8_t*>(password.data());
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = iterations;
  c.m_cost = memory;
  c.lanes = parallelism;
  // Fewer threads than lanes give the same key; more than the CPUs would
  // only wait for each other.
  c.threads = std::min<uint32_t>(parallelism, static_cast<uint32_t>(UsableCpus()));
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = &AllocateKept;
  c.free_cbk = &DeallocateKept;
  c.flags = ARGON2_DEFAULT_FLAGS;
  tl_line = slot->line_.get();
  const int result = argon2_ctx(&c, Argon2_id);
  tl_line = nullptr;
  slot.reset();
  std::lock_guard lock(mu);
  rc = result;
  done = true;
  finished.notify_all();
}

namespace {

int AllocateKept(uint8_t** memory, size_t bytes) {
  PasswordManager::Line& l = *tl_line;
  {
    std::lock_guard lock(l.mu);
    auto it = std::find_if(l.kept.begin(), l.kept.end(), [&](const auto& b) { return b.size == bytes; });
    if (it != l.kept.end()) {
      *memory = it->data;
      l.kept.erase(it);
      return ARGON2_OK;
    }
  }
  *memory = static_cast<uint8_t*>(std::malloc(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void DeallocateKept(uint8_t* memory, size_t bytes) {
  PasswordManager::Line& l = *tl_line;
  {
    std::lock_guard lock(l.mu);
    if (l.kept.size() < static_cast<size_t>(l.slots)) {
      l.kept.push_back({memory, bytes});
      return;
    }
  }
  std::free(memory);
}

}  // namespace

Error PasswordManager::Derive(const Context& ctx, SlotWait wait, std::string_view password, std::string_view salt,
                              uint32_t memory, uint32_t iterations, uint32_t parallelism, std::string& key) {
  auto slot = TakeSlot(ctx, wait);
  if (!slot.ok()) return slot.error();
  auto job =
      std::make_shared<Computation>(std::move(*slot), password, salt, key.size(), memory, iterations, parallelism);
  // Without a thread to spare it runs here.
  if (!StartDetached([job] { job->Run(); })) job->Run();
  std::unique_lock lock(job->mu);
  if (!Wait(ctx, lock, job->finished, [&] { return job->done; })) return ctx.Err();
  if (job->rc != ARGON2_OK) return Error::New(fmt::format("argon2: {}", argon2_error_message(job->rc)));
  key = job->key;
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
