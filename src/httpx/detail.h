// Pieces shared by the files of this package; not for other packages.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "httpx/client.h"
#include "httpx/transport.h"

namespace tav::httpx::detail {

// The credential facts of one request, filled by the authorizer.
struct CredentialHolder {
  std::mutex mu;
  errs::CredentialFacts facts;
};

struct Access {
  static std::shared_ptr<CredentialHolder>& Credential(Response& r) { return r.credential_; }
  static const std::shared_ptr<CredentialHolder>& Credential(const Response& r) { return r.credential_; }
};

// The --debug transcript: one block per exchange, written whole under the
// mutex after RedactText and the client's Redact.
class Dumper {
 public:
  Dumper(std::shared_ptr<base::Writer> out, RedactFunc redact) : out_(std::move(out)), redact_(std::move(redact)) {}
  bool On() const { return out_ != nullptr; }
  // "* ", the text and two line breaks.
  void Note(const std::string& text) const;
  // The block of one exchange; resp is null when it failed with err.
  void Exchange(const Request& req, const Response* resp, const base::Error& err,
                std::chrono::nanoseconds elapsed) const;
  // The text of the block, before cleaning (for tests).
  static std::string Block(const Request& req, const Response* resp, const base::Error& err,
                           std::chrono::nanoseconds elapsed);

 private:
  void Write(std::string text) const;

  std::shared_ptr<base::Writer> out_;
  RedactFunc redact_;
  mutable std::mutex mu_;
};

class ClientState {
 public:
  ClientOptions options;
  std::string user_agent;
  std::unique_ptr<CurlTransport> transport;
  std::unique_ptr<Dumper> dumper;
  std::shared_ptr<ResponseObserver> observer;  // the Authorizer, when it observes

  // RedactText, then the client's Redact.
  std::string Clean(const std::string& text) const;
};

// The time limits of a client's connections (see TransportOptions).
struct Limits {
  std::chrono::milliseconds Connect{30000};
  std::chrono::milliseconds TLSHandshake{10000};
  std::chrono::milliseconds Silence{120000};
};

// The limits NewClient gives every client. In a build with its tests
// (TAV_TEST_HOOKS), the internal variable TAV_TEST_NET_LIMITS
// ("connect=<duration>,silence=<duration>", either may be left out) shortens
// them for the end-to-end tests; no other build reads it, so it never
// becomes a setting of the program.
Limits DefaultLimits();

// Builds a client with other time limits (tests).
base::Result<std::shared_ptr<Client>> NewClientWithLimits(ClientOptions options, Limits limits);

}  // namespace tav::httpx::detail
