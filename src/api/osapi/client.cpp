#include "api/osapi/client.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "api/osapi/internal.h"
#include "base/ascii.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httpx/redact.h"
#include "json/scan.h"
#include "json/write.h"

namespace tav::osapi {

namespace {

// Whether "sgid" in any ASCII case follows the 'm' or 'M' at p (end: the
// end of the text).
bool MsgIDAt(const char* p, const char* end) {
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };  // ASCII letters only
  return end - p >= 5 && lower(p[1]) == 's' && lower(p[2]) == 'g' && lower(p[3]) == 'i' && lower(p[4]) == 'd';
}

bool HaveAVX2() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

#if defined(__x86_64__)
// The first 64-byte block from p on that may start the name (its first two
// letters, each with the bit of lower case set), or the place where 64 bytes
// or fewer are left; thirty-two places per load.
__attribute__((target("avx2"))) const char* NextMsgIDBlockAVX2(const char* p, const char* end) {
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i m = _mm256_set1_epi8('m');
  const __m256i s = _mm256_set1_epi8('s');
  // The second load of a block reads one byte past it: one more byte must
  // be left.
  for (; end - p > 64; p += 64) {
    const __m256i a0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), case_bit);
    const __m256i a1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), case_bit);
    const __m256i b0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), case_bit);
    const __m256i b1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33)), case_bit);
    const __m256i any = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a0, m), _mm256_cmpeq_epi8(a1, s)),
                                        _mm256_and_si256(_mm256_cmpeq_epi8(b0, m), _mm256_cmpeq_epi8(b1, s)));
    if (!_mm256_testz_si256(any, any)) return p;
  }
  return p;
}
#endif

// Whether text holds "msgid" in any ASCII case: one pass, no search that
// restarts at every "m".
bool MentionsMsgIDIn(std::string_view text, bool wide) {
  const char* p = text.data();
  const char* end = p + text.size();
  (void)wide;
#if defined(__SSE2__)
  // Sixteen places at a time: a place starts the name's first two letters
  // when its byte is 'm' and the next 's', each with the bit of lower case
  // set. Most of a long answer holds no such pair: sixty-four places are
  // passed at a time, the blocks looked at one by one only when one has it.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i m = _mm_set1_epi8('m');
  const __m128i s = _mm_set1_epi8('s');
  auto starts = [&](const char* at) {
    auto letter = [&](const char* q, __m128i want) {
      return _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), case_bit), want);
    };
    return _mm_and_si128(letter(at, m), letter(at + 1, s));
  };
  auto look = [&](const char* block) {
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(starts(block)));
    for (; hits != 0; hits &= hits - 1) {
      if (MsgIDAt(block + std::countr_zero(hits), end)) return true;
    }
    return false;
  };
  // The second load of a block reads one byte past it: one more byte must
  // be left.
  for (; end - p > 64; p += 64) {
#if defined(__x86_64__)
    // Where the processor has AVX2, the blocks without a start are passed
    // twice as fast; the one that may hold it is looked at as below.
    if (wide) {
      p = NextMsgIDBlockAVX2(p, end);
      if (end - p <= 64) break;
    }
#endif
    const __m128i any =
        _mm_or_si128(_mm_or_si128(starts(p), starts(p + 16)), _mm_or_si128(starts(p + 32), starts(p + 48)));
    if (_mm_movemask_epi8(any) == 0) continue;
    for (const char* block = p; block < p + 64; block += 16) {
      if (look(block)) return true;
    }
  }
  for (; end - p > 16; p += 16) {
    if (look(p)) return true;
  }
#endif
  for (; p < end; ++p) {
    if ((*p | 0x20) == 'm' && MsgIDAt(p, end)) return true;
  }
  return false;
}

// Whether text holds a \u escape of a letter of "msgid" in either case: a
// member name that spells it with escapes has one.
bool EscapesAMsgIDLetter(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (end - p >= 6) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p) - 5));
    if (p == nullptr) break;
    if (p[1] == 'u' && p[2] == '0' && p[3] == '0') {
      const int high = base::HexDigit(p[4]);
      const int low = base::HexDigit(p[5]);
      if (high >= 0 && low >= 0) {
        const char c = static_cast<char>((high * 16 + low) | 0x20);
        if (c == 'm' || c == 's' || c == 'g' || c == 'i' || c == 'd') return true;
      }
    }
    ++p;
  }
  return false;
}

}  // namespace

namespace detail {

bool MentionsMsgID(std::string_view text, bool wide) { return MentionsMsgIDIn(text, wide && HaveAVX2()); }

}  // namespace detail

std::optional<Envelope> ReadEnvelope(std::string_view body) {
  // Only an object can be an envelope; lists are not read twice.
  if (!base::HasPrefix(base::TrimSpace(body), "{")) return std::nullopt;
  // Nor is an object that cannot have a msgId member: its name appears in
  // the text as it is, or one of its letters is written as a \u escape.
  if (!detail::MentionsMsgID(body) && !EscapesAMsgIDLetter(body)) return std::nullopt;
  // One pass over the text: the members of the object are looked at and
  // every value is checked, as a parse would; each field takes the last
  // member of its name (without regard to case) that is text, data the last
  // that is not null.
  json::Scanner s(body);
  Envelope env;
  std::optional<std::string_view> data;
  if (s.EnterObject()) {
    bool first = true;
    std::string scratch;
    std::string_view name;
    json::Kind kind;
    while (s.NextKey(first, scratch, name) && s.Peek(kind)) {
      if (kind == json::Kind::kNull) {
        s.Skip();
      } else if (base::EqualFold(name, "data")) {
        data = s.Capture();
      } else if (kind != json::Kind::kString) {
        s.Skip();
      } else if (base::EqualFold(name, "msgId")) {
        s.TakeString(env.MsgID);
      } else if (base::EqualFold(name, "type")) {
        s.TakeString(env.Type);
      } else if (base::EqualFold(name, "text")) {
        s.TakeString(env.Text);
      } else if (base::EqualFold(name, "errorCode")) {
        std::string code;
        if (s.TakeString(code)) env.ErrorCode = std::move(code);
      } else {
        s.Skip();
      }
    }
  }
  s.Finish();
  if (!s.ok() || env.MsgID.empty()) return std::nullopt;
  if (data) env.Data = std::string(*data);
  return env;
}

Client::Client(Private, std::shared_ptr<httpx::Doer> hc, std::string base, RedactFunc redact)
    : hc_(std::move(hc)), base_(std::move(base)), redact_(std::move(redact)) {}

base::Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<httpx::Doer> hc, const std::string& api_url,
                                                  RedactFunc redact) {
  if (!hc) return base::Error::New("internal error: the OS backend needs an HTTP client");
  auto u = base::url::Parse(api_url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return errs::Usagef(
        "the panel API URL %q is not a valid http(s) URL; fix api_url of the profile (tav profile list)", api_url);
  }
  return std::make_shared<Client>(Private(), std::move(hc), std::string(base::TrimTrailingSlashes(u->String())),
                                  std::move(redact));
}

base::Result<std::shared_ptr<api::Backend>> Client::ForOwner(const std::string& owner) {
  if (owner.empty()) return std::shared_ptr<api::Backend>(shared_from_this());
  return errs::Usagef("Tavrin OS has no repository owners; leave the owner out and name the repository only");
}

std::string Client::Text(const std::string& text) const {
  std::string clean = httpx::RedactText(text);
  return redact_ ? redact_(clean) : clean;
}

base::Error Client::Failure(int status, const std::string& body, const errs::CredentialFacts& facts) const {
  std::string problem = body;
  if (auto env = ReadEnvelope(body); env && env->Failed()) {
    problem.clear();
    json::Writer w(problem);
    w.BeginObject();
    w.Key("code");
    w.String(env->MsgID);
    w.Key("detail");
    w.String(env->Text);
    if (env->ErrorCode) {
      w.Key("traceId");
      w.String(*env->ErrorCode);
    }
    w.EndObject();
  }
  base::Error err = errs::Decode(status, problem, [this](const std::string& t) { return Text(t); });
  return errs::WithCredential(err, facts);
}

base::Result<Client::Answer> Client::CallHeader(const base::Context& ctx, const std::string& method,
                                                const std::string& path, const base::url::Values& query,
                                                const JSONBody& body) const {
  std::string target = base_ + path;
  if (!query.map().empty()) target += "?" + query.Encode();
  httpx::RequestBody payload;
  if (body) {
    if (body->Err()) return base::Errorf("encoding the request body: %w", body->Err());
    payload = httpx::RequestBody::Bytes(body->Text());
  }
  auto req = httpx::NewRequest(method, target, std::move(payload));
  if (!req.ok()) return base::Errorf("building the request: %w", req.error());
  req->Header.Set("Accept", "application/json");
  if (body) req->Header.Set("Content-Type", "application/json");

  auto resp = hc_->Do(ctx, std::move(*req));
  if (!resp.ok()) return base::Errorf("%s %s: %w", method, path, resp.error());
  auto data = base::ReadPrefix(*resp->Body, kMaxAnswer + 1, httpx::ExpectedLength(*resp));
  resp->Close();
  if (!data.ok()) return base::Errorf("%s %s: reading the answer: %w", method, path, data.error());

  const int status = resp->StatusCode;
  if (status >= 400) return Failure(status, *data, httpx::CredentialOf(*resp));
  if (status < 200 || status > 299) return base::Errorf("%s %s: unexpected HTTP status %d", method, path, status);
  if (data->size() > kMaxAnswer) {
    return base::Errorf("%s %s: the answer is larger than %d bytes", method, path, static_cast<int64_t>(kMaxAnswer));
  }
  if (auto env = ReadEnvelope(*data); env && env->Failed()) {
    return Failure(status, *data, httpx::CredentialOf(*resp));
  }
  Answer answer;
  answer.Status = status;
  answer.Header = std::move(resp->Header);
  answer.Body = std::move(*data);
  return answer;
}

base::Error Client::SendNoAnswer(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const JSONBody& body) const {
  auto answer = CallHeader(ctx, method, path, {}, body);
  return answer.ok() ? base::Error() : answer.error();
}

api::PanelEdition Client::Edition() const {
  auto self = shared_from_this();
  api::PanelEdition e;
  // Every answer is read: a 2xx answer may still be a failed envelope.
  e.Call = [self](const base::Context& ctx, const std::string& method, const std::string& path,
                  const base::url::Values& query, const JSONBody& body, bool) -> base::Result<api::PanelAnswer> {
    auto answer = self->CallHeader(ctx, method, path, query, body);
    if (!answer.ok()) return answer.error();
    return api::PanelAnswer{std::move(answer->Body), answer->Header.Get("Location")};
  };
  // The list's own members, with the page's members in place of any of the
  // same name.
  e.PageQuery = [](const base::url::Values& fixed, const base::url::Values& page) {
    base::url::Values query = fixed;
    for (const auto& [name, values] : page.map()) {
      query.Del(name);
      for (const auto& v : values) query.Add(name, v);
    }
    return query;
  };
  e.PageDecodeFailure = [](const std::string& path, const base::Error& err) {
    return base::Errorf("GET %s: %w", path, err);
  };
  e.AnswerDecodeFailure = [](const std::string& method, const std::string& path, const base::Error& err) {
    return base::Errorf("%s %s: decoding the answer: %w", method, path, err);
  };
  // No owner segment: repository routes name the repository right after
  // "repos"; a repository answer is the whole detail.
  e.RepoAnswerHasSettings = true;
  // Every answer that should carry a new secret must carry one.
  e.SecretAnswerFailure = [](api::SecretAnswer what, const std::string& path, const std::string& repo,
                             const base::Error& decode) -> base::Error {
    switch (what) {
      case api::SecretAnswer::kAccessTokenCreated:
        if (decode) {
          return base::Errorf(
              "POST %s: decoding the answer (the token may exist, so run `tav token list` before you create "
              "another): %w",
              path, decode);
        }
        return base::Errorf(
            "POST %s: the answer has no token; the token may exist, so run `tav token list` before you create "
            "another",
            path);
      case api::SecretAnswer::kAccessTokenRotated:
        if (decode) {
          return base::Errorf(
              "POST %s: decoding the answer (the old secret no longer works; run `tav token list` to find the "
              "token): %w",
              path, decode);
        }
        return base::Errorf(
            "POST %s: the answer has no token; the old secret no longer works, so run `tav token list` to find the "
            "token and create a new one if it is gone",
            path);
      case api::SecretAnswer::kDeployTokenCreated:
        return base::Errorf(
            "POST %s: the answer has no token; the deploy token may exist, so run `tav token list --repo %s` before "
            "you create another",
            path, repo);
      case api::SecretAnswer::kDeployTokenRotated:
        return base::Errorf(
            "POST %s: the answer has no token; the old secret may no longer work, so list the tokens and create a "
            "new one if needed",
            path);
    }
    return base::Errorf("POST %s: the answer has no token", path);
  };
  return e;
}

}  // namespace tav::osapi
