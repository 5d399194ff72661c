#pragma once
#include <memory>

#include "app/Maintenance.h"
#include "link/KX_RS232.h"
#include "platform/PortTable.h"

// The link object of the maintenance jobs over `ports`, on the system's clock: no menus of its own and the line
// in its plain mode. The window and every kxctl job make theirs here.
std::unique_ptr<TKX_RS> NewJobLink(platform::IPortProvider& ports);

// How a program loader's load ended (LoadProgram, LoadProgramEx), as a job's result. The loaders have told the
// user of every failure themselves.
StepResult ResultOfLoad(TKX_RS::TLoadOutcome outcome);
