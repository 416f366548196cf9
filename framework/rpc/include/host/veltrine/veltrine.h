#pragma once

// The one header a host includes. In C it gives the C interface; in C++ also
// the classes behind it: the context and its services, the queued service,
// the session a handler answers through, the configuration store, logging,
// the crash handler, channels, resolvers, the endpoint synchroniser and the
// Lua plug-in. `cmake --install` ships this header and what it includes, and
// nothing else.

#include "veltrine/c_api.h"

#ifdef __cplusplus
#include "veltrine/channel.h"
#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/endpoint_synchronizer.h"
#include "veltrine/logging.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/resolver.h"
#include "veltrine/service.h"
#include "veltrine/session.h"
#include "veltrine/signal_handler.h"
#endif
