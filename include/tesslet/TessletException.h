// The exceptions the library throws for misuse and undecodable input.
//
// Every class but UnknownProtocol derives from TessletException, itself a
// std::runtime_error, so one `catch (const TessletException&)` handles the
// whole family. Constructing one writes its message, unformatted, to the log
// under the logger "TessletException" (error level; debug for one made from
// a system error code) when that level is enabled, so a swallowed exception
// still leaves a trace. Expected failures are result codes, not exceptions.
//
// UnknownProtocol, thrown by the message decoder for an unknown message type,
// carries no message and is deliberately outside the family.
#pragma once

#include <tesslet/Export.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace tesslet {

class TESSLET_EXPORT TessletException : public std::runtime_error {
 public:
  // The error code's own message, logged at debug level.
  explicit TessletException(const std::error_code& code);
  // The given text (null counts as empty), logged at error level.
  explicit TessletException(const char* message);
  explicit TessletException(const std::string& message);
  ~TessletException() override;
};

class TESSLET_EXPORT IllegalArgumentException : public TessletException {
 public:
  explicit IllegalArgumentException(const char* message);
  ~IllegalArgumentException() override;
};

class TESSLET_EXPORT UnsupportedOperationException : public TessletException {
 public:
  explicit UnsupportedOperationException(const char* message);
  ~UnsupportedOperationException() override;
};

// "Type mismatch : expected '<name>' but was '<name>' <text>", with the value
// type names of the two codes; a null text counts as empty.
class TESSLET_EXPORT ValueTypeMistmatchException : public TessletException {
 public:
  ValueTypeMistmatchException(signed char expected, signed char actual, const char* text);
  ~ValueTypeMistmatchException() override;
};

// "Unknown type tag is provided"
class TESSLET_EXPORT UnknownTypeTag : public TessletException {
 public:
  UnknownTypeTag();
  ~UnknownTypeTag() override;
};

// "Unable to create datatype that is not registered in DatatypeFactory"
class TESSLET_EXPORT UnregisteredDatatypeException : public TessletException {
 public:
  UnregisteredDatatypeException();
  ~UnregisteredDatatypeException() override;
};

// "Unable to create operation that is not registered in OperationFactory"
class TESSLET_EXPORT UnreigsteredOperationException : public TessletException {
 public:
  UnreigsteredOperationException();
  ~UnreigsteredOperationException() override;
};

// The JSON group; never thrown itself.
class TESSLET_EXPORT JsonException : public TessletException {
 public:
  ~JsonException() override = 0;

 protected:
  explicit JsonException(const std::string& message);
};

// "Unable to cast from <from> to <to>"
class TESSLET_EXPORT JSONCastException : public JsonException {
 public:
  JSONCastException(const char* from, const char* to);
  ~JSONCastException() override;
};

// "Tyep is not matched"
class TESSLET_EXPORT TypeNotMatchedException : public JsonException {
 public:
  TypeNotMatchedException();
  ~TypeNotMatchedException() override;
};

// "Element '<key>' does not exist in JsonObject"
class TESSLET_EXPORT ElementNotFoundException : public JsonException {
 public:
  explicit ElementNotFoundException(const std::string& key);
  ~ElementNotFoundException() override;
};

// "Json parse failed. Exptected <expected> but was <actual>"
class TESSLET_EXPORT JsonParseWrongTypeException : public JsonException {
 public:
  JsonParseWrongTypeException(const char* expected, const char* actual);
  ~JsonParseWrongTypeException() override;
};

// A message of unknown type; no message, not a TessletException.
class TESSLET_EXPORT UnknownProtocol {
 public:
  UnknownProtocol() = default;
  virtual ~UnknownProtocol();
};

}  // namespace tesslet
