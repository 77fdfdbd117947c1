// Operation: one change to a datatype, made by a local write or received from
// the service. It is applied to the replica, stored as an operation record,
// kept in the datatype's operation queue and carried in sync units.
//
// Operation record (pack / createOperation; the stored and the wire form):
//   Byte  operation type number
//   Byte  datatypeState (signed; sign-extended when read)
//   Data  operation id bytes (engine/OperationId.h)
//   Data  body (doPack of the concrete class)
// createOperation finds the type number in the OperationFactory; an unknown
// number raises UnreigsteredOperationException, truncated or wrong-kind bytes
// DecodingException (core/Unpacker.h). The record and its body come from the
// network and from database files, so every body reader must check as well.
//
// Concrete classes derive from BaseOperation<Op, Impl, Param, Kind>, declare
// TYPE_NUM and NAME, and provide doPack, doSize, optionally doIsApplicable, a
// static create(body bytes), and
//   bool applyTo(Impl* impl, Param* param);
// which BaseOperation::apply calls with the engine object and update
// parameter cast to the datatype's own classes. Records come from the
// network and from files, so nothing guarantees that an operation belongs
// to the datatype it reaches: apply must only be called once fits() said
// yes for that engine object (DatatypeImpl::execute checks it, and a
// received unit is checked whole before any of it is applied). Each source
// file that defines operation classes also defines one static
// OperationRegisterer per class (engine/OperationFactory.h).
//
// Operations are shared by handle between queues, sync units and storage.
// Once stamped and stored they do not change, except for the id,
// localLamport and datatypeState, which the engine sets under the owning
// datatype's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/Loggerable.h"
#include "engine/ExtendedState.h"
#include "engine/OperationId.h"

namespace tesslet {

class DatatypeImpl;     // the engine object of a datatype
class BaseUpdateParam;  // what an apply collects about the change

class Operation : public Loggerable {
 public:
  // The kind of an operation; a template argument of BaseOperation.
  enum OpType : int {
    NORMAL = 0,  // a data operation of a datatype kind
    CREATE = 1,
    PROPERTY = 5,
    DELETE = 8,
    SNAPSHOT = 16,
    ERROR = 32,
  };

  Operation() = default;
  ~Operation() override = default;

  // "Name({}), Type({}), LocalLamport({}), {}" with the id's text.
  std::string toString() const override;

  // The body bytes.
  virtual std::vector<char> doPack() const = 0;
  // Whether the operation may be made locally in that state; by default
  // exactly in LOCALLY_STORED, ATTACHED and MEMORY_ONLY.
  virtual bool doIsApplicable(ExtendedState state) const;
  // What the operation counts against the operation-queue limit.
  virtual std::uint64_t doSize() const = 0;
  // Applies the operation to an engine object; param may be null. The result
  // tells whether the replica changed; the engine does not rely on it.
  virtual bool apply(DatatypeImpl* impl, BaseUpdateParam* param) = 0;
  // Whether the operation is one of the datatype kind of impl, so that apply
  // may be given it. The kinds every datatype has (create, delete, snapshot,
  // error, property) fit every engine object.
  virtual bool fits(const DatatypeImpl& impl) const = 0;
  virtual int getTypeNum() const = 0;
  virtual const char* getName() const = 0;
  virtual bool isNormal() const = 0;
  virtual bool isCreate() const = 0;
  virtual bool isAttach() const = 0;
  virtual bool isDetach() const = 0;
  virtual bool isRemove() const = 0;
  virtual bool isSnapshot() const = 0;
  virtual bool isError() const = 0;

  // Copies the id; localLamport becomes its Lamport counter.
  void setOperationId(const OperationId& id) {
    id_ = id;
    localLamport_ = id.getLamport();
  }
  const OperationId& getOperationId() const { return id_; }

  int getClientNum() const { return id_.getClientNum(); }
  void setClientNum(int clientNum) { id_.setClientNum(clientNum); }
  long long getLamport() const { return id_.getLamport(); }
  void setLamport(long long lamport) { id_.setLamport(lamport); }
  short getEpoch() const { return id_.getEpoch(); }
  void setEpoch(short epoch) { id_.setEpoch(epoch); }
  int getSequenceNum() const { return id_.getSequenceNum(); }
  void setSequenceNum(int sequenceNum) { id_.setSequenceNum(sequenceNum); }

  // The Lamport counter of the replica when the operation was made or applied.
  long long getLocalLamport() const { return localLamport_; }
  void setLocalLamport(long long localLamport) { localLamport_ = localLamport; }

  ExtendedState getDatatypeState() const { return datatypeState_; }
  void setDatatypeState(ExtendedState state) { datatypeState_ = state; }

  // The operation record.
  std::vector<char> pack() const;
  // The operation a record holds, with its id, localLamport = the id's
  // Lamport counter, and its recorded state.
  static std::shared_ptr<Operation> createOperation(const std::vector<char>& record);
  static std::shared_ptr<Operation> createOperation(const char* record, std::size_t size);

 private:
  long long localLamport_ = 0;
  OperationId id_;
  ExtendedState datatypeState_ = ExtendedState::UNDEFINED;  // -1 until set
};

// Operations in order, oldest first, shared by handle.
using OperationList = std::list<std::shared_ptr<Operation>>;

// The base of every concrete operation class: type number and name from
// Op::TYPE_NUM and Op::NAME, the kind queries from Kind, and apply handing
// the engine object and parameter, as Impl and Param, to Op::applyTo.
template <typename Op, typename Impl, typename Param, Operation::OpType Kind>
class BaseOperation : public Operation {
 public:
  bool apply(DatatypeImpl* impl, BaseUpdateParam* param) final {
    return static_cast<Op*>(this)->applyTo(static_cast<Impl*>(impl), static_cast<Param*>(param));
  }
  bool fits(const DatatypeImpl& impl) const final {
    if constexpr (std::is_same_v<Impl, DatatypeImpl>) {
      return true;
    } else {
      // The exact class is the usual case and the cheaper test.
      return isExactly<DatatypeImpl>(impl) || dynamic_cast<const Impl*>(&impl) != nullptr;
    }
  }
  int getTypeNum() const final { return Op::TYPE_NUM; }
  const char* getName() const final { return Op::NAME; }
  bool isNormal() const final { return Kind == NORMAL; }
  bool isCreate() const final { return Kind == CREATE; }
  bool isAttach() const final { return false; }
  bool isDetach() const final { return false; }
  bool isRemove() const final { return Kind == DELETE; }
  bool isSnapshot() const final { return Kind == SNAPSHOT; }
  bool isError() const final { return Kind == ERROR; }

 private:
  // A template so that the test is made where Impl (and so its base) is
  // complete.
  template <typename Base>
  static bool isExactly(const Base& impl) {
    return typeid(impl) == typeid(Impl);
  }
};

}  // namespace tesslet
