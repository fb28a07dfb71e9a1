/*
 * Turns a DNS target into a verdict: Check parses the configuration, clears a custom resolver's
 * host with the policy and hands the look-up to LookupRecords. That function prepares one c-ares
 * channel and starts a query, whose callback fills a Query while DriveAres runs the channel. CNAME
 * look-ups go through CanonicalName, which may run several queries in turn on the same channel.
 * With a custom resolver, the Guarded functions replace the channel's socket calls, so the policy
 * judges each server address again at connect time. Configuration mistakes and policy refusals end
 * as "not attempted", while failed look-ups and missing answers count against the target.
 */
#include "server/internal/checkers/dns.h"

#include <ares.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/ares_channel.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/ip.h"
#include "server/internal/netx/resolver.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

namespace {

constexpr int kClassIn = 1;
constexpr int kTypeNs = 2;
constexpr int kTypeCname = 5;
constexpr int kTypeMx = 15;
constexpr int kTypeTxt = 16;
// Bounds the work when aliases form a loop: with a -> b -> a the chain is cut after 16 queries and
// the name reached by then is returned, without an error.
constexpr int kMaxCnameHops = 16;

// Strips a single dot, so "mail1.probe.test." becomes "mail1.probe.test" and the root name "."
// becomes an empty string.
std::string WithoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// What one query left behind; filled by the c-ares callbacks.
struct Query {
  // Set by the callback whatever the outcome. status starts as success, so it means nothing until
  // done is true.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<netx::IpAddr> addrs;
  std::vector<std::string> answers;  // MX, NS, TXT
  std::string owner;                 // CNAME: the name the answer is for
  std::string alias_of;              // CNAME: its target, empty without one
};

// Gathers the addresses of both families without repeats, in the order c-ares lists them.
// LookupRecords picks the wanted family afterwards.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      auto ip = netx::IpAddr::FromSockaddr(n->ai_addr, n->ai_addrlen);
      if (!ip) continue;
      bool seen = false;
      for (const netx::IpAddr& a : q->addrs) seen = seen || a == *ip;
      if (!seen) q->addrs.push_back(*ip);
    }
  }
  // c-ares hands the result over to the callback, which has to free it on failure as well as on
  // success.
  if (res != nullptr) ares_freeaddrinfo(res);
}

// Formats each record as preference and host, such as "10 mail1.probe.test". The returned status
// replaces the query's own, so an answer holding no MX record arrives as ARES_ENODATA and ends as
// an empty list.
int ParseMx(const unsigned char* abuf, int alen, std::vector<std::string>& out) {
  ares_mx_reply* mx = nullptr;
  const int st = ares_parse_mx_reply(abuf, alen, &mx);
  for (ares_mx_reply* m = mx; m != nullptr; m = m->next)
    out.push_back(fmt::format("{} {}", m->priority, WithoutFinalDot(m->host)));
  // Freeing the head releases the whole linked list, so this must wait until the loop has copied
  // every host.
  if (mx != nullptr) ares_free_data(mx);
  return st;
}

int ParseNs(const unsigned char* abuf, int alen, std::vector<std::string>& out) {
  hostent* host = nullptr;
  const int st = ares_parse_ns_reply(abuf, alen, &host);
  if (host != nullptr) {
    // c-ares reports the name servers as the host entry's aliases, an array that ends with a null
    // pointer.
    for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a) out.push_back(WithoutFinalDot(*a));
    ares_free_hostent(host);
  }
  return st;
}

// One answer per record: a record's character-strings are joined.
int ParseTxt(const unsigned char* abuf, int alen, std::vector<std::string>& out) {
  ares_txt_ext* txt = nullptr;
  const int st = ares_parse_txt_reply_ext(abuf, alen, &txt);
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    // c-ares lists character-strings, not records, and marks the first one of each record.
    // "v=spf1" followed by " -all" therefore lands in one entry, "v=spf1 -all". The test for an
    // empty list keeps back() valid.
    if (t->record_start || out.empty()) out.emplace_back();
    // The length is passed because TXT data may contain zero bytes, at which a plain C string
    // would end.
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  if (txt != nullptr) ares_free_data(txt);
  return st;
}

// Reads a domain name at p; false when it is malformed.
bool ExpandName(const unsigned char*& p, const unsigned char* abuf, int alen, std::string& out) {
  char* name = nullptr;
  long len = 0;
  // The whole message is passed along with p because a compressed name points back to labels
  // earlier in it. On failure p and out keep their values.
  if (ares_expand_name(p, abuf, alen, &name, &len) != ARES_SUCCESS) return false;
  out = name;
  ares_free_string(name);
  // len counts the bytes the name takes up at p, not the length of its text: a name that is just a
  // compression pointer moves p by 2.
  p += len;
  return true;
}

// Reads a number in network byte order: the bytes 0x01 0x02 give 258. The caller must make sure
// that two bytes are there.
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The question name of an answer to a CNAME query and the target of the
// CNAME record owned by that name, if any.
void ParseCname(const unsigned char* abuf, int alen, Query& q) {
  const unsigned char* end = abuf + alen;
  // The fixed header takes 12 bytes, with the question count at offset 4 and the answer count at
  // offset 6. The length is tested first so that neither read can pass the end.
  if (alen < 12 || Be16(abuf + 4) < 1) return;
  const int questions = Be16(abuf + 4);
  const int answers = Be16(abuf + 6);
  const unsigned char* p = abuf + 12;
  for (int i = 0; i < questions; ++i) {
    std::string qname;
    if (!ExpandName(p, abuf, alen, qname) || end - p < 4) return;
    // Taken from the message rather than from the caller, because ares_search may have appended a
    // search domain to the name.
    if (i == 0) q.owner = WithoutFinalDot(qname);
    // Skips the question's type and class, two bytes each.
    p += 4;
  }
  for (int i = 0; i < answers; ++i) {
    std::string owner;
    // Ten fixed bytes follow the owner name: type, class, a four-byte TTL and the data length at
    // offset 8.
    if (!ExpandName(p, abuf, alen, owner) || end - p < 10) return;
    const uint16_t type = Be16(p);
    const uint16_t rdlen = Be16(p + 8);
    p += 10;
    if (end - p < rdlen) return;
    // ExpandName moves the pointer it is given, so it gets a copy. p stays at the start of the
    // data and p += rdlen still finds the next record.
    const unsigned char* rdata = p;
    std::string target;
    // A server that chases aliases returns the later links in the same answer. Only the link owned
    // by the question name is taken, and CanonicalName asks for the next one itself. Names are
    // compared without regard to case, as DNS does.
    if (type == kTypeCname && EqualFold(WithoutFinalDot(owner), q.owner) && ExpandName(rdata, abuf, alen, target)) {
      q.alias_of = WithoutFinalDot(target);
      return;
    }
    p += rdlen;
  }
}

// On any status but success owner and alias_of stay empty, which CanonicalName reads as "keep the
// current name and stop".
void OnCname(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr) ParseCname(abuf, alen, *q);
}

// The parser is a template argument so that each record type gets a plain function with the
// signature c-ares expects, leaving arg free for the Query. The parser runs only on success, and
// its status then becomes the query's.
template <int (*Parse)(const unsigned char*, int, std::vector<std::string>&)>
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS) q->status = Parse(abuf, alen, q->answers);
}

// --- sockets of a given resolver: UDP only, every peer checked ---------------

ares_socket_t GuardedSocket(int family, int type, int protocol, void* /*policy*/) {
  if (type != SOCK_DGRAM) {
    errno = EACCES;  // no TCP fallback: the resolver is asked over UDP only
    return ARES_SOCKET_BAD;
  }
  // Non-blocking mode is set here because c-ares leaves the set-up of sockets from custom
  // functions to those functions. A blocking socket could hold up the loop past the deadline.
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int GuardedClose(ares_socket_t s, void* /*policy*/) { return ::close(s); }

int GuardedConnect(ares_socket_t s, const sockaddr* sa, ares_socklen_t len, void* policy) {
  auto ip = netx::IpAddr::FromSockaddr(sa, len);
  // An address that cannot be read as an IP is refused just like one the policy rejects.
  // ValidateIP returns an error, so a true value means "refused".
  if (!ip || static_cast<const netx::Policy*>(policy)->ValidateIP(ip->Bytes())) {
    errno = EACCES;
    return -1;
  }
  // Connecting a UDP socket sends nothing but fixes its peer: later writes go to this checked
  // address, and datagrams from other senders are not delivered.
  return ::connect(s, sa, len);
}

ares_ssize_t GuardedRecvFrom(ares_socket_t s, void* buf, size_t len, int flags, sockaddr* from,
                             ares_socklen_t* from_len, void* /*policy*/) {
  return ::recvfrom(s, buf, len, flags, from, from_len);
}

// Takes no destination, as the socket is already connected to its peer.
ares_ssize_t GuardedSendv(ares_socket_t s, const iovec* vec, int n, void* /*policy*/) { return ::writev(s, vec, n); }

// The order has to follow the members of ares_socket_functions. c-ares keeps the pointer to this
// table, so it needs static storage to outlive every channel.
constexpr ares_socket_functions kGuardedSockets = {GuardedSocket, GuardedClose, GuardedConnect, GuardedRecvFrom,
                                                   GuardedSendv};

// servers empty: the system's configuration. guard set: servers are the only
// ones asked, over UDP, through guard's checks.
Error InitChannel(netx::AresChannel& ch, const std::string& servers, const netx::Policy* guard) {
  ares_options o{};
  int mask = 0;
  char lookups[] = "b";
  if (guard != nullptr) {
    // A truncated UDP reply is accepted as it is. Without this flag c-ares would retry over TCP,
    // which GuardedSocket refuses.
    o.flags = ARES_FLAG_IGNTC;
    o.lookups = lookups;  // no hosts file: only the given resolver answers
    mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
  }
  if (Error err = ch.Init(o, mask)) return err;
  // Installed before any query can open a socket. The channel keeps the policy pointer, so the
  // policy must live as long as the channel. GuardedConnect casts it back to const.
  if (guard != nullptr) ares_set_socket_functions(ch.get(), &kGuardedSockets, const_cast<netx::Policy*>(guard));
  return ch.SetServers(servers);
}

// "ip:port,..." of the permitted addresses of a "host:port" resolver text.
ostrel::Result<std::string> ResolverServers(const Context& ctx, std::string_view resolver, const netx::Policy& policy) {
  auto split = SplitHostPort(resolver);
  if (!split.ok()) return split.error();
  const auto& [host, port_text] = *split;
  auto port = ParseInt64(port_text);
  if (!port.ok() || !ValidPort(*port)) return Error::New(fmt::format("address {}: invalid port", resolver));
  // The resolver's own name is looked up with the policy's resolver settings, since the server it
  // names cannot be asked yet.
  auto addrs = netx::LookupHost(ctx, host, policy.GetResolverOptions());
  if (!addrs.ok()) return addrs.error();
  std::string csv;
  for (const netx::IpAddr& ip : *addrs) {
    // A refused address is dropped without failing the rest, so a name with one permitted and one
    // blocked address still works through the permitted one.
    if (policy.ValidateIP(ip.Bytes())) continue;
    if (!csv.empty()) csv += ',';
    csv += JoinHostPort(ip.Unmap().ToString(), port_text);
  }
  // Nothing left to ask is reported as a policy refusal, which Check turns into "not attempted"
  // rather than a failed target.
  if (csv.empty()) return netx::ErrBlockedDestination();
  return csv;
}

// The end of the alias chain that starts at name, one CNAME query per hop,
// so servers that answer an alias without chasing it are followed too. A
// name that exists without a CNAME record is its own canonical name.
template <typename Run>
ostrel::Result<std::vector<std::string>> CanonicalName(ares_channel ch, const std::string& name, Run& run) {
  std::string cur = WithoutFinalDot(name);
  for (int hop = 0; hop < kMaxCnameHops; ++hop) {
    // Every hop needs a fresh Query, as done and alias_of from the previous one would end the wait
    // or the chain too early.
    Query q;
    // Only the name as given may take the search domains.
    if (hop == 0) {
      ares_search(ch, cur.c_str(), kClassIn, kTypeCname, OnCname, &q);
    } else {
      ares_query(ch, cur.c_str(), kClassIn, kTypeCname, OnCname, &q);
    }
    if (Error err = run(q)) {
      // A missing first name is a failed look-up, but a missing later one is only a dangling
      // alias. Other errors, such as a timeout, fail at any hop.
      if (hop == 0 || q.status != ARES_ENOTFOUND) return err;
      break;  // an alias pointing nowhere: its target ends the chain
    }
    if (!q.owner.empty()) cur = q.owner;
    if (q.status != ARES_SUCCESS || q.alias_of.empty()) break;
    cur = q.alias_of;
  }
  return std::vector<std::string>{cur};
}

}  // namespace

Error FromJson(const json::Value& v, DNSConfig& out) {
  json::ObjectReader r(v, "DNSConfig");
  r.Field("hostname", out.hostname)
      .Field("resolver", out.resolver)
      .Field("record_type", out.record_type)
      .Field("expected_value", out.expected_value);
  return r.Finish();
}

ostrel::Result<std::vector<std::string>> LookupRecords(const Context& ctx, std::string_view hostname,
                                                       std::string_view record_type, std::string_view resolver,
                                                       const netx::Policy& policy) {
  const std::string name(hostname);
  auto fail = [&](const Error& cause) { return Error::Wrap(fmt::format("lookup {}", name), cause); };
  // c-ares takes C strings, so a name with a zero byte would be cut there and a different name
  // looked up.
  if (name.find('\0') != std::string::npos) return fail(Error::New("no such host"));

  netx::AresChannel ch;
  if (resolver.empty()) {
    // No guard is passed: the configured resolver is used with c-ares's ordinary sockets,
    // including its TCP fallback.
    if (Error err = InitChannel(ch, policy.GetResolverOptions().servers, nullptr)) return fail(err);
  } else {
    auto servers = ResolverServers(ctx, resolver, policy);
    if (!servers.ok()) return fail(Error::Wrap(fmt::format("dial udp {}", resolver), servers.error()));
    if (Error err = InitChannel(ch, *servers, &policy)) return fail(err);
  }

  // Runs one query; ENODATA (the name exists without such records) is left
  // for the caller, every other failure becomes the error.
  auto run = [&](Query& q) -> Error {
    netx::DriveAres(ctx, ch.get(), q.done);
    if (!q.done || q.status == ARES_ECANCELLED) {
      // The context's error comes first, so that a timeout reads "context deadline exceeded"
      // instead of a vague resolver message.
      if (Error err = ctx.Err()) return fail(err);
      return fail(Error::New("resolver stopped"));
    }
    if (q.status == ARES_SUCCESS || q.status == ARES_ENODATA) return {};
    if (q.status == ARES_ENOTFOUND) return fail(Error::New("no such host"));
    return fail(Error::New(ares_strerror(q.status)));
  };

  // Returns early because CanonicalName starts its own queries and calls run once per hop.
  if (record_type == "CNAME") return CanonicalName(ch.get(), name, run);

  Query q;
  if (record_type == "A" || record_type == "AAAA") {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, OnAddrInfo, &q);
  } else if (record_type == "MX") {
    ares_search(ch.get(), name.c_str(), kClassIn, kTypeMx, OnAnswer<ParseMx>, &q);
  } else if (record_type == "NS") {
    ares_search(ch.get(), name.c_str(), kClassIn, kTypeNs, OnAnswer<ParseNs>, &q);
  } else if (record_type == "TXT") {
    ares_search(ch.get(), name.c_str(), kClassIn, kTypeTxt, OnAnswer<ParseTxt>, &q);
  } else {
    return Error::New(fmt::format("unsupported record type {}", Quote(record_type)));
  }
  // The calls above only start the query; run drives it until OnAddrInfo or OnAnswer has filled q.
  if (Error err = run(q)) return err;
  if (q.status == ARES_ENODATA) return std::vector<std::string>{};

  std::vector<std::string> out;
  if (record_type == "A" || record_type == "AAAA") {
    const bool want4 = record_type == "A";
    for (const netx::IpAddr& ip : q.addrs) {
      const bool is4 = ip.Is4() || ip.Is4In6();
      if (is4 == want4) out.push_back(is4 ? ip.Unmap().ToString() : ip.ToString());
    }
  } else {
    out = std::move(q.answers);
  }
  return out;
}

DNSChecker::DNSChecker(std::shared_ptr<const netx::Policy> policy)
    : policy_(Required(std::move(policy), "outbound policy")) {}

Result DNSChecker::Check(const Context& ctx, const Target& target) const {
  using netx::SanitizeDiagnostic;
  Stopwatch sw;
  DNSConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid DNS config: {}", err.Text())));
  if (cfg.hostname.empty()) return NotAttempted(sw.Elapsed(), "hostname is required");

  // Upper-cases ASCII letters only, independent of the locale, because LookupRecords compares the
  // type exactly: "aaaa" becomes "AAAA".
  const std::string type = cfg.record_type.empty() ? "A" : [&] {
    std::string up(cfg.record_type);
    for (char& c : up)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return up;
  }();
  if (type != "A" && type != "AAAA" && type != "MX" && type != "NS" && type != "TXT" && type != "CNAME")
    return NotAttempted(sw.Elapsed(), fmt::format("unsupported record type {}", Quote(cfg.record_type)));

  // One deadline covers both the check of the resolver's host and the look-up itself.
  const Context lookup_ctx = ctx.WithTimeout(TimeoutOr(target, std::chrono::seconds(10)));
  std::string resolver;
  if (!cfg.resolver.empty()) {
    auto split = SplitHostPort(cfg.resolver);
    const std::string host = split.ok() ? split->first : cfg.resolver;
    if (Error err = policy_->ValidateHost(lookup_ctx, host))
      return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("custom resolver blocked: {}", err.Text())));
    resolver = cfg.resolver.find(':') == std::string::npos ? cfg.resolver + ":53" : cfg.resolver;
  }

  auto records = LookupRecords(lookup_ctx, cfg.hostname, type, resolver, *policy_);
  if (!records.ok()) {
    // The resolver's name may point elsewhere by now than when it was checked.
    if (RefusedByPolicy(records.error()))
      return NotAttempted(sw.Elapsed(),
                          SanitizeDiagnostic(fmt::format("custom resolver blocked: {}", records.error().Text())));
    return Verdict(target, false, sw.Elapsed(), SanitizeDiagnostic(records.error().Text()));
  }
  if (records->empty())
    return Verdict(target, false, sw.Elapsed(), fmt::format("no {} records found for {}", type, cfg.hostname));

  json::Value details = json::Value::object();
  // Stored before the expected value is looked for, so a mismatch still shows which answers came
  // back.
  details["records"] = *records;
  if (!cfg.expected_value.empty()) {
    bool found = false;
    // A part of one answer is enough: "mail2" matches "20 mail2.probe.test".
    for (const std::string& r : *records) found = found || Contains(r, cfg.expected_value);
    if (!found)
      return Verdict(target, false, sw.Elapsed(),
                     fmt::format("expected DNS answer {} not matched in results", Quote(cfg.expected_value)),
                     std::move(details));
  }
  return Verdict(target, true, sw.Elapsed(), "", std::move(details));
}

std::shared_ptr<Checker> MakeDNSChecker(const CheckerDeps& deps) { return std::make_shared<DNSChecker>(deps.policy); }

}  // namespace ostrel::checkers
