// The exception family: messages and the log line each one leaves when it is
// constructed. The destructors are defined here so the type information of
// every exported class lives in the library, which lets an application catch
// them by type across the shared-library boundary.
#include <tesslet/TessletException.h>

#include "core/Logger.h"
#include "core/ValueType.h"

namespace tesslet {

// Every constructor here ends in one of the three base constructors, so building any of these
// exceptions writes a single log line under this name, whether or not it is later caught.
TESSLET_LOGGER_NAME(TessletException, "TessletException");

namespace {

// Lets callers pass null for optional text: building a std::string or std::runtime_error from a
// null pointer is undefined behaviour.
const char* orEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

// The text is the code's own message, and this form logs at debug level, while the two
// constructors that take a message log at error level.
TessletException::TessletException(const std::error_code& code)
    : std::runtime_error(code.message()) {
  // what() reads the text already stored in std::runtime_error, so the base must be initialised
  // before this body runs.
  Logger<TessletException>::debug(what());
}

TessletException::TessletException(const char* message) : std::runtime_error(orEmpty(message)) {
  Logger<TessletException>::error(what());
}

TessletException::TessletException(const std::string& message) : std::runtime_error(message) {
  Logger<TessletException>::error(what());
}

TessletException::~TessletException() = default;

// A null message is accepted, because the base constructor turns it into an empty one.
IllegalArgumentException::IllegalArgumentException(const char* message)
    : TessletException(message) {}
IllegalArgumentException::~IllegalArgumentException() = default;

UnsupportedOperationException::UnsupportedOperationException(const char* message)
    : TessletException(message) {}
UnsupportedOperationException::~UnsupportedOperationException() = default;

// The leading std::string makes each + a string concatenation rather than pointer arithmetic. With
// a null text the message still ends in the quote and a space.
ValueTypeMistmatchException::ValueTypeMistmatchException(signed char expected, signed char actual,
                                                         const char* text)
    : TessletException(std::string("Type mismatch : expected '") + getValueTypeName(expected) +
                       "' but was '" + getValueTypeName(actual) + "' " + orEmpty(text)) {}
ValueTypeMistmatchException::~ValueTypeMistmatchException() = default;

UnknownTypeTag::UnknownTypeTag() : TessletException("Unknown type tag is provided") {}
UnknownTypeTag::~UnknownTypeTag() = default;

UnregisteredDatatypeException::UnregisteredDatatypeException()
    : TessletException("Unable to create datatype that is not registered in DatatypeFactory") {}
UnregisteredDatatypeException::~UnregisteredDatatypeException() = default;

UnreigsteredOperationException::UnreigsteredOperationException()
    : TessletException("Unable to create operation that is not registered in OperationFactory") {}
UnreigsteredOperationException::~UnreigsteredOperationException() = default;

// Handlers for JsonException also catch the cast, type, missing-element and parse exceptions
// below, which all build their message through this constructor.
JsonException::JsonException(const std::string& message) : TessletException(message) {}
JsonException::~JsonException() = default;

// Either name may be null and then leaves a gap: a null from and to "X" give "Unable to cast from
// to X".
JSONCastException::JSONCastException(const char* from, const char* to)
    : JsonException(std::string("Unable to cast from ") + orEmpty(from) + " to " + orEmpty(to)) {}
JSONCastException::~JSONCastException() = default;

TypeNotMatchedException::TypeNotMatchedException() : JsonException("Tyep is not matched") {}
TypeNotMatchedException::~TypeNotMatchedException() = default;

// The key is inserted unescaped, so an empty key reads "Element '' does not exist in JsonObject".
ElementNotFoundException::ElementNotFoundException(const std::string& key)
    : JsonException("Element '" + key + "' does not exist in JsonObject") {}
ElementNotFoundException::~ElementNotFoundException() = default;

JsonParseWrongTypeException::JsonParseWrongTypeException(const char* expected, const char* actual)
    : JsonException(std::string("Json parse failed. Exptected ") + orEmpty(expected) + " but was " +
                    orEmpty(actual)) {}
JsonParseWrongTypeException::~JsonParseWrongTypeException() = default;

UnknownProtocol::~UnknownProtocol() = default;

}  // namespace tesslet
