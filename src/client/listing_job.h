#pragma once

#include <functional>
#include <memory>

#include "base/failure.h"
#include "client/client_settings.h"
#include "client/job.h"
#include "client/listing.h"

namespace zok {

// Fetches a server's listing on a thread of its own. Exactly one of the
// events ends it, on that thread.
class ListingJob : public Job {
  public:
    struct Events {
        std::function<void(Listing listing)> listed;
        std::function<void(const FailureReport& failure)> failed;
        std::function<void()> cancelled;
    };

    static std::shared_ptr<ListingJob> start(ClientSettings settings, Events events);

  private:
    ListingJob(ClientSettings settings, Events events);
    void fetch();

    const ClientSettings settings_;
    const Events events_;
};

}  // namespace zok
