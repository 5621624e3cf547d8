#pragma once

#include <QString>
#include <memory>

namespace zok {

class Dialogs;
class LocalNetworkDiscovery;
class UiPoster;

// What a tab may ask of the window it sits in. The tabs know the window only
// through this, so the window's header is free to include theirs.
class TabHost {
  public:
    // Shows `text` (which begins with a space) in the status bar.
    virtual void set_status(const QString& text) = 0;
    virtual Dialogs& dialogs() const = 0;
    // For work that other threads hand to the window.
    virtual const std::shared_ptr<UiPoster>& poster() const = 0;
    // The one LAN discovery both tabs share; threads that use it hold it
    // through this pointer, so it outlives them.
    virtual const std::shared_ptr<LocalNetworkDiscovery>& shared_discovery() const = 0;

  protected:
    TabHost() = default;
    TabHost(const TabHost&) = default;
    TabHost& operator=(const TabHost&) = default;
    ~TabHost() = default;
};

}  // namespace zok
