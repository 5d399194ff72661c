#pragma once
#include <memory>

#include "link/KX_RS232.h"
#include "platform/PortTable.h"

// The link object of the maintenance jobs over `ports`, on the system's clock: no menus of its own and the line
// in its plain mode. The window and every kxctl job make theirs here.
std::unique_ptr<TKX_RS> NewJobLink(platform::IPortProvider& ports);
