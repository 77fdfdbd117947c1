// Umbrella header: everything an application may use from tesslet.
#pragma once

#include <tesslet/Array.h>
#include <tesslet/Authentication.h>
#include <tesslet/BaseArray.h>
#include <tesslet/BaseList.h>
#include <tesslet/BaseMap.h>
#include <tesslet/BaseVariable.h>
#include <tesslet/ClientResult.h>
#include <tesslet/Config.h>
#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>
#include <tesslet/DatatypeReplayer.h>
#include <tesslet/DatatypeState.h>
#include <tesslet/Export.h>
#include <tesslet/IntCounter.h>
#include <tesslet/JsonElement.h>
#include <tesslet/KeyConflictResolver.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>
#include <tesslet/Permission.h>
#include <tesslet/RealCounter.h>
#include <tesslet/SyncResult.h>
#include <tesslet/TessletException.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>
#include <tesslet/Variable.h>
