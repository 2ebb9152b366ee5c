// The exceptions KELVANE throws, one hierarchy under kelvane::Error.
//
// Each type is one kind of failure the system distinguishes; what() is the
// user-facing text. Callers decide by type, never by parsing the message:
// catch kelvane::Error for "KELVANE could not do it", or a narrower kind.
// The types are plain values, safe to copy and to throw across threads
// through a std::exception_ptr.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane {

// General failure; base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A tool refused a path, a command or an action.
class PermissionError : public Error {
 public:
  using Error::Error;
};

// A value given by the caller is not acceptable.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

// Something named by the caller does not exist.
class NotFound : public Error {
 public:
  using Error::Error;
};

// Something to be created exists already.
class AlreadyExists : public Error {
 public:
  using Error::Error;
};

// A file operation was given a directory.
class IsADirectory : public Error {
 public:
  using Error::Error;
};

// A failure that may pass when the same work is tried again soon: a
// transport failure, a model provider's time-out or rate limit. Only this
// kind is retried as transient; a command's or a page's own time-out is a
// TimeoutError, which would only take as long again.
class TransientError : public Error {
 public:
  using Error::Error;
};

// An operation ran past its time limit.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The text every cancelled mission ends with.
inline constexpr const char* kMissionCancelledMessage = "Mission cancelled by the user.";

// The user cancelled the mission the work belongs to. Never retried and
// never handed to a fallback: the work stops where it is.
class Cancelled : public Error {
 public:
  Cancelled() : Error(kMissionCancelledMessage) {}
};

// A browser action could not be carried out.
class BrowserActionError : public Error {
 public:
  using Error::Error;
};

// A peer answered with an HTTP error status.
class HttpError : public Error {
 public:
  HttpError(int status, std::string reason, const std::string& message)
      : Error(message), status_(status), reason_(std::move(reason)) {}
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

// A request that changes something at a peer (a publish, a webhook) may
// have reached it, but no answer says whether it acted: the connection
// broke off or timed out after the request was written, or a gateway
// answered 502 or 504. Sending it again could do the work twice, so it is
// never retried or handed to a fallback; a person checks the target and
// decides. `target` names the peer (an address or a repository file).
class DeliveryUnknown : public Error {
 public:
  explicit DeliveryUnknown(std::string target) : Error(delivery_unknown_message(target)), target_(std::move(target)) {}
  const std::string& target() const { return target_; }

  static std::string delivery_unknown_message(const std::string& target) {
    return "Delivery to " + target + " is unknown: the connection ended after the request was sent. Check " + target +
           ", then approve to send again or reject.";
  }

 private:
  std::string target_;
};

// The account portal answered with an error; carries its status and body.
class PortalApiError : public Error {
 public:
  PortalApiError(int status, std::string body, const std::string& message)
      : Error(message), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

}  // namespace kelvane
