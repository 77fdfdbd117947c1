// The three callback kinds of a datatype (update, state change, error), the
// parameter objects they receive, and the typed templates that adapt an
// application function to them.
//
// The library makes a parameter per event with the callback object's
// createParam and later hands it to the same object's invoke, on a library
// thread. Parameters live in shared handles and keep their datatype alive
// while the application holds them. The typed datatype classes
// (IntCounter, RealCounter, ...) build UpdateCallback<UpdateParam<T>> and its
// siblings from a std::function; other classes can register their own
// callback objects through Datatype's setters.
//
// A callback function that throws is caught and logged by the library; it
// does not stop the other events of its reply.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeState.h>
#include <tesslet/Export.h>

#include <functional>
#include <memory>
#include <utility>

namespace tesslet {

// What a sync reply changed; datatype kinds extend it to report details.
class TESSLET_EXPORT BaseUpdateParam {
 public:
  virtual ~BaseUpdateParam();
};

// The update parameter of the typed datatype class T.
template <typename T>
class UpdateParam : public BaseUpdateParam {
 public:
  explicit UpdateParam(std::shared_ptr<Datatype> datatype) : datatype_(std::move(datatype)) {}

  // The datatype as T; empty if it is not one.
  std::shared_ptr<T> getDatatype() const { return std::dynamic_pointer_cast<T>(datatype_); }
  const std::shared_ptr<Datatype>& getBaseDatatype() const { return datatype_; }

 private:
  std::shared_ptr<Datatype> datatype_;
};

// A state change: the datatype, its new state and the result.
// Copying and moving both transfer the contents: the source is left empty
// (no datatype, UNDEFINED, result 0).
class TESSLET_EXPORT BaseStateChangeParam {
 public:
  BaseStateChangeParam(std::shared_ptr<Datatype> datatype, DatatypeState state,
                       DatatypeResult result);
  BaseStateChangeParam(const BaseStateChangeParam& other);
  BaseStateChangeParam(BaseStateChangeParam&& other) noexcept;
  BaseStateChangeParam& operator=(const BaseStateChangeParam& other);
  BaseStateChangeParam& operator=(BaseStateChangeParam&& other) noexcept;
  virtual ~BaseStateChangeParam();

  std::shared_ptr<Datatype> getDatatype() const;
  DatatypeState getState() const;
  const char* getStateAsString() const;
  DatatypeResult getResult() const;
  const char* getResultAsString() const;
  // The result is one of the four successes (10 to 13).
  bool isSuccessful() const;

 private:
  class Impl;
  mutable std::unique_ptr<Impl> impl_;
};

template <typename T>
class StateChangeParam : public BaseStateChangeParam {
 public:
  using BaseStateChangeParam::BaseStateChangeParam;
};

// An error of a datatype: a Datatype::ErrorCode value.
class TESSLET_EXPORT BaseErrorParam {
 public:
  BaseErrorParam(std::shared_ptr<Datatype> datatype, int errorCode);
  BaseErrorParam(const BaseErrorParam& other);
  BaseErrorParam& operator=(const BaseErrorParam& other);
  virtual ~BaseErrorParam();

  std::shared_ptr<Datatype> getDatatype() const;
  int getErrorCode() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
class ErrorParam : public BaseErrorParam {
 public:
  using BaseErrorParam::BaseErrorParam;
};

class TESSLET_EXPORT BaseUpdateCallback {
 public:
  virtual ~BaseUpdateCallback();
  virtual std::shared_ptr<BaseUpdateParam> createParam(
      const std::shared_ptr<Datatype>& datatype) = 0;
  virtual void invoke(const std::shared_ptr<BaseUpdateParam>& param) = 0;
};

class TESSLET_EXPORT BaseStateChangeCallback {
 public:
  virtual ~BaseStateChangeCallback();
  virtual std::shared_ptr<BaseStateChangeParam> createParam(
      const std::shared_ptr<Datatype>& datatype, DatatypeState state, DatatypeResult result) = 0;
  virtual void invoke(const std::shared_ptr<BaseStateChangeParam>& param) = 0;
};

class TESSLET_EXPORT BaseErrorCallback {
 public:
  virtual ~BaseErrorCallback();
  virtual std::shared_ptr<BaseErrorParam> createParam(const std::shared_ptr<Datatype>& datatype,
                                                      int errorCode) = 0;
  virtual void invoke(const std::shared_ptr<BaseErrorParam>& param) = 0;
};

// An update callback over one application function taking a P (an
// UpdateParam of the typed class).
template <typename P>
class UpdateCallback : public BaseUpdateCallback {
 public:
  using Function = std::function<void(std::shared_ptr<P>)>;
  explicit UpdateCallback(Function function) : function_(std::move(function)) {}

  std::shared_ptr<BaseUpdateParam> createParam(const std::shared_ptr<Datatype>& datatype) override {
    return std::make_shared<P>(datatype);
  }
  // The parameter always comes from this object's createParam.
  void invoke(const std::shared_ptr<BaseUpdateParam>& param) override {
    if (function_) function_(std::static_pointer_cast<P>(param));
  }

 private:
  Function function_;
};

template <typename P>
class StateChangeCallback : public BaseStateChangeCallback {
 public:
  using Function = std::function<void(std::shared_ptr<P>)>;
  explicit StateChangeCallback(Function function) : function_(std::move(function)) {}

  std::shared_ptr<BaseStateChangeParam> createParam(const std::shared_ptr<Datatype>& datatype,
                                                    DatatypeState state,
                                                    DatatypeResult result) override {
    return std::make_shared<P>(datatype, state, result);
  }
  void invoke(const std::shared_ptr<BaseStateChangeParam>& param) override {
    if (function_) function_(std::static_pointer_cast<P>(param));
  }

 private:
  Function function_;
};

template <typename P>
class ErrorCallback : public BaseErrorCallback {
 public:
  using Function = std::function<void(std::shared_ptr<P>)>;
  explicit ErrorCallback(Function function) : function_(std::move(function)) {}

  std::shared_ptr<BaseErrorParam> createParam(const std::shared_ptr<Datatype>& datatype,
                                              int errorCode) override {
    return std::make_shared<P>(datatype, errorCode);
  }
  void invoke(const std::shared_ptr<BaseErrorParam>& param) override {
    if (function_) function_(std::static_pointer_cast<P>(param));
  }

 private:
  Function function_;
};

}  // namespace tesslet
