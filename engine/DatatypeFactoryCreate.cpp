// DatatypeFactory::createDatatype: rebuilds a stored datatype from its row,
// which needs the engine object, so it lives with the engine rather than
// with the factory table.
#include <tesslet/Datatype.h>
#include <tesslet/TessletException.h>

#include "core/UUID.h"
#include "engine/CheckPoint.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationId.h"

namespace tesslet {

std::shared_ptr<Datatype> DatatypeFactory::createDatatype(
    int datatypeId, int clientNum, const std::string& key, const UUID& uuid, int type,
    const TypeInfo& typeInfo, ExtendedState state, const OperationId& opId,
    const CheckPoint& checkPoint, const std::vector<char>& snapshot,
    const std::vector<char>& property) const {
  const Creator creator = lookup(type, typeInfo);
  std::shared_ptr<Datatype> datatype = creator(key, &typeInfo);
  if (!datatype) throw UnregisteredDatatypeException();
  DatatypeImpl* impl = datatype->getImpl();
  impl->setDatatypeId(datatypeId);
  impl->setTypeInfo(typeInfo);
  impl->setClientNum(clientNum);
  impl->setUuid(uuid);
  impl->setOpId(opId);
  impl->setCheckPoint(checkPoint);
  impl->setState(state);
  if (!property.empty()) impl->setAcl(property);
  if (!snapshot.empty()) impl->setSnapshot(snapshot, nullptr, false);
  return datatype;
}

}  // namespace tesslet
