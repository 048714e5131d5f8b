// boat-console's drive arbiter. See webconsole_arbiter.h for the rules.
#include "webconsole_arbiter.h"

#include <map>

namespace {

struct PageState {
    int64_t wishNs = 0;
    bool wished = false; // wishNs holds the last wish since the last let-go
    bool heldOff = false;
};

std::map<PageId, PageState> gPages;
PageId gDriver;    // the page that drives, 0: nobody
PageId gRequester; // the page that asked the driver for the boat, 0: nobody
PageId gHandedTo;  // the page the boat was handed to, until it drives or gHandedUntil
int64_t gHandedUntil;

bool fresh(const PageState &p, int64_t now) {
    return p.wished && now - p.wishNs < kArbiterWishLifeNs;
}

// The driver stops driving; a page that asked is handed the boat.
void end_drive(int64_t now) {
    gDriver = 0;
    if (gRequester != 0) {
        gHandedTo = gRequester;
        gHandedUntil = now + kArbiterHandOffNs;
        gRequester = 0;
    }
}

} // namespace

WishVerdict arbiter_Wish(PageId page, int64_t now) {
    PageState &p = gPages[page];
    p.wishNs = now;
    p.wished = true;
    if (p.heldOff) {
        return WishVerdict::heldOff;
    }
    if (gDriver != 0 && gDriver != page) {
        return WishVerdict::otherDrives;
    }
    if (gDriver == 0 && arbiter_HandedTo(now) != 0 && gHandedTo != page) {
        return WishVerdict::handedOff;
    }
    if (gDriver == 0) {
        gDriver = page;
        gHandedTo = 0;
        if (gRequester == page) {
            gRequester = 0;
        }
    }
    return WishVerdict::drive;
}

void arbiter_Heard(PageId page, int64_t now) {
    PageState &p = gPages[page];
    p.wishNs = now;
    p.wished = true;
}

bool arbiter_Release(PageId page, int64_t now) {
    PageState &p = gPages[page];
    p.heldOff = false;
    p.wished = false;
    if (gDriver != page) {
        return false;
    }
    end_drive(now);
    return true;
}

bool arbiter_Stop(int64_t now) {
    for (auto &[id, p] : gPages) {
        if (fresh(p, now)) {
            p.heldOff = true;
        }
    }
    const bool was = gDriver != 0;
    // The boat is stopped for everyone: nothing is owed to a page that asked.
    gDriver = 0;
    gRequester = 0;
    gHandedTo = 0;
    return was;
}

RequestVerdict arbiter_Request(PageId page, int64_t now) {
    (void)now;
    gPages[page];
    if (gDriver == page) {
        return RequestVerdict::driving;
    }
    if (gDriver == 0) {
        return RequestVerdict::nobody;
    }
    // The latest asker waits; an earlier one is told by the change of who asks.
    gRequester = page;
    return RequestVerdict::asked;
}

bool arbiter_Grant(PageId page, int64_t now) {
    if (gDriver != page || gRequester == 0) {
        return false;
    }
    // The giver's hand may still be on the stick: it must let go first.
    gPages[page].heldOff = true;
    end_drive(now);
    return true;
}

bool arbiter_Tick(int64_t now) {
    if (gDriver == 0) {
        return false;
    }
    auto it = gPages.find(gDriver);
    if (it != gPages.end() && fresh(it->second, now)) {
        return false;
    }
    end_drive(now);
    return true;
}

bool arbiter_Closed(PageId page, int64_t now) {
    gPages.erase(page);
    if (gRequester == page) {
        gRequester = 0;
    }
    if (gHandedTo == page) {
        gHandedTo = 0;
    }
    if (gDriver != page) {
        return false;
    }
    end_drive(now);
    return true;
}

void arbiter_End(int64_t now) {
    if (gDriver != 0) {
        end_drive(now);
    }
}

PageId arbiter_Driver() {
    return gDriver;
}

PageId arbiter_Requester() {
    return gRequester;
}

PageId arbiter_HandedTo(int64_t now) {
    return gHandedTo != 0 && now < gHandedUntil ? gHandedTo : 0;
}

bool arbiter_HeldOff(PageId page) {
    auto it = gPages.find(page);
    return it != gPages.end() && it->second.heldOff;
}

void arbiter_Reset() {
    gPages.clear();
    gDriver = 0;
    gRequester = 0;
    gHandedTo = 0;
    gHandedUntil = 0;
}
