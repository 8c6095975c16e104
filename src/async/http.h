// The request and response that the service's HTTP server hands to its handlers, and the handler
// and middleware shapes that routers and middleware layers build on.
//
// A Request is made by the server for one exchange and handled on that exchange's own thread; a
// Response is filled by the handler and written by the server when the handler returns. Neither is
// shared between threads. The stop token of a request is raised when the server's shutdown runs
// out of time: a handler that may block (a push onto a full queue) watches it and gives up.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarion::async {

// Header fields in the order they came or were added; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of `name` by one field.
  void Set(std::string name, std::string value);
  // Adds a further field of `name`.
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;       // "GET", "PUT", ...
  std::string path;         // URL path, percent-decoded, without the query
  std::string query;        // raw query text without "?" ("" when none)
  Headers headers;
  std::string body;         // the whole body (bounded by the server's body limit)
  std::string remote_addr;
  std::stop_token stop;     // raised when the server gives up waiting for its handlers

  // The route pattern that the router matched ("" before routing or without a match).
  std::string route_pattern;

  // Values that middleware hands on to the handlers behind it, by key.
  std::map<std::string, std::any, std::less<>> context;

  // The value under `key` when it is there and of type T, else nullptr.
  template <class T>
  const T* ContextValue(std::string_view key) const {
    auto it = context.find(key);
    if (it == context.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Handles one request by filling the response.
using Handler = std::function<void(Request&, Response&)>;

// Wraps a handler in a further layer (the first middleware added is the outermost).
using Middleware = std::function<Handler(Handler)>;

// A handler object; implementations say themselves whether they may be called concurrently
// (the server calls them from several threads at once).
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(Request& request, Response& response) = 0;
};

// The text of a status code's standard reason phrase ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace quarion::async
