/*
 * Runs one listing request on the job's thread and turns its result into a single event. Missing
 * callbacks are replaced by empty ones at construction, so fetch() calls them unchecked.
 */
#include "client/listing_job.h"

#include <exception>
#include <utility>

namespace zok {

namespace {

// Events left out are not told.
ListingJob::Events told(ListingJob::Events events) {
    if (!events.listed) events.listed = [](Listing) {};
    if (!events.failed) events.failed = [](const FailureReport&) {};
    if (!events.cancelled) events.cancelled = [] {};
    return events;
}

}  // namespace

std::shared_ptr<ListingJob> ListingJob::start(ClientSettings settings, Events events) {
    std::shared_ptr<ListingJob> job(new ListingJob(std::move(settings), std::move(events)));
    // Run from here, not the constructor, because run() calls shared_from_this(), which needs an
    // owning shared_ptr.
    job->run([job] { job->fetch(); });
    return job;
}

ListingJob::ListingJob(ClientSettings settings, Events events)
    : settings_(std::move(settings)), events_(told(std::move(events))) {}

void ListingJob::fetch() {
    Listing listing;
    try {
        listing = read_listing(settings_.client(cancellation()).get_file_list());
    } catch (const std::exception& error) {
        if (cancelled()) {
            events_.cancelled();
        } else {
            events_.failed(report_of(error));
        }
        return;
    }
    // Outside the try, so a throwing listed callback does not set off failed as well.
    if (cancelled()) {
        events_.cancelled();
    } else {
        events_.listed(std::move(listing));
    }
}

}  // namespace zok
