// An HTTP/1.1 server on 127.0.0.1 that hands each request to the test byte
// for byte: one connection at a time, each closed after its answer. For
// what a library server would take apart before a test could see it (a
// multipart body).
//
//   testutil::RawHTTP srv([](const testutil::RawRequest& r) {
//     return testutil::RawHTTP::Reply(201, "{}");
//   });
//   ... POST to srv.URL() + "/api/charts" ...
//   srv.Requests()[0].Body
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tav::testutil {

struct RawRequest {
  std::string Method, Target;
  std::string Head;  // the request line and the header lines, each ended by CR LF
  std::string Body;  // Content-Length bytes
  // The value of the first header of that name (written as given); "" when absent.
  std::string Header(const std::string& name) const;
};

class RawHTTP {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;
  explicit RawHTTP(Handler handler);
  ~RawHTTP();
  RawHTTP(const RawHTTP&) = delete;
  RawHTTP& operator=(const RawHTTP&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests();
  // A whole answer with its length, closing the connection.
  static std::string Reply(int status, const std::string& body, const std::string& extra_headers = "");

 private:
  void loop();
  Handler handler_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<RawRequest> requests_;
};

}  // namespace tav::testutil
