#include "app/JobLink.h"

std::unique_ptr<TKX_RS> NewJobLink(platform::IPortProvider& ports) {
    auto link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    link->SetLineMode(0);
    return link;
}
