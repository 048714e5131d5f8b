// boat-console's drive arbiter. See webconsole_arbiter.h for the rules.
#include "webconsole_arbiter.h"

#include <map>

namespace {

struct PageState {
    int64_t wishNs = 0;
    bool wished = false; // wishNs holds the last wish since the last let-go
    bool heldOff = false;
    bool asking = false;    // a request stands
    uint64_t askOrder = 0;  // its place among the requests
    int64_t askedNs = 0;    // the page's last request
    bool askedEver = false; // askedNs holds one
};

std::map<PageId, PageState> gPages;
PageId gHolder;   // the page that has the boat, 0: nobody
bool gDriving;    // the holder drives now; else it is quiet since gQuietNs
int64_t gQuietNs; // the holder's last wish or let-go
PageId gHandedTo; // the page the boat was handed to, until it drives or gHandedUntil
int64_t gHandedUntil;
uint64_t gAskCount; // requests so far, for their order

bool fresh(const PageState &p, int64_t now) {
    return p.wished && now - p.wishNs < kArbiterWishLifeNs;
}

void clear_requests() {
    for (auto &[id, p] : gPages) {
        p.asking = false;
    }
}

PageId first_asker() {
    PageId first = 0;
    uint64_t order = 0;
    for (const auto &[id, p] : gPages) {
        if (p.asking && (first == 0 || p.askOrder < order)) {
            first = id;
            order = p.askOrder;
        }
    }
    return first;
}

// The holder has the boat no more; the first page that asked is handed it.
void free_boat(int64_t now) {
    gHolder = 0;
    gDriving = false;
    const PageId to = first_asker();
    if (to != 0) {
        gHandedTo = to;
        gHandedUntil = now + kArbiterHandOffNs;
        gPages[to].asking = false;
    }
}

// A quiet holder's time is up: the boat is free (or handed).
void expire(int64_t now) {
    if (gHolder != 0 && !gDriving && now - gQuietNs >= kArbiterLeaseNs) {
        free_boat(now);
    }
}

} // namespace

WishVerdict arbiter_Wish(PageId page, int64_t now) {
    expire(now);
    PageState &p = gPages[page];
    p.wishNs = now;
    p.wished = true;
    if (p.heldOff) {
        return WishVerdict::heldOff;
    }
    if (gHolder != 0 && gHolder != page) {
        return WishVerdict::otherDrives;
    }
    if (gHolder == 0 && arbiter_HandedTo(now) != 0 && gHandedTo != page) {
        return WishVerdict::handedOff;
    }
    gHolder = page;
    gDriving = true;
    gHandedTo = 0;
    p.asking = false;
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
    p.asking = false;
    if (gHolder != page || !gDriving) {
        return false;
    }
    gDriving = false;
    gQuietNs = now;
    return true;
}

bool arbiter_Stop(int64_t now) {
    for (auto &[id, p] : gPages) {
        if (fresh(p, now)) {
            p.heldOff = true;
        }
    }
    const bool was = gHolder != 0 && gDriving;
    // The boat is stopped for everyone: nothing is owed to a page that asked.
    gHolder = 0;
    gDriving = false;
    gHandedTo = 0;
    clear_requests();
    return was;
}

RequestVerdict arbiter_Request(PageId page, int64_t now) {
    expire(now);
    PageState &p = gPages[page];
    if (gHolder == page) {
        return RequestVerdict::driving;
    }
    if (gHolder == 0) {
        return RequestVerdict::nobody;
    }
    if (p.askedEver && now - p.askedNs < kArbiterAskGapNs) {
        return RequestVerdict::tooSoon;
    }
    p.askedNs = now;
    p.askedEver = true;
    if (!p.asking) {
        p.asking = true;
        p.askOrder = ++gAskCount;
    }
    return RequestVerdict::asked;
}

bool arbiter_Grant(PageId page, int64_t now) {
    expire(now);
    if (gHolder != page || first_asker() == 0) {
        return false;
    }
    // The giver's hand may still be on the stick: it must let go first.
    gPages[page].heldOff = true;
    free_boat(now);
    return true;
}

bool arbiter_Tick(int64_t now) {
    bool ended = false;
    if (gHolder != 0 && gDriving) {
        auto it = gPages.find(gHolder);
        if (it == gPages.end() || !fresh(it->second, now)) {
            gDriving = false;
            // Quiet since its last wish, not since this tick found it so.
            gQuietNs = it != gPages.end() ? it->second.wishNs : now;
            ended = true;
        }
    }
    expire(now);
    return ended;
}

bool arbiter_Closed(PageId page, int64_t now) {
    gPages.erase(page);
    if (gHandedTo == page) {
        gHandedTo = 0;
    }
    if (gHolder != page) {
        return false;
    }
    const bool was = gDriving;
    free_boat(now);
    return was;
}

void arbiter_End(int64_t now) {
    if (gHolder != 0 && gDriving) {
        gDriving = false;
        gQuietNs = now;
    }
}

PageId arbiter_Driver() {
    return gDriving ? gHolder : 0;
}

PageId arbiter_Holder(int64_t now) {
    if (gHolder == 0 || (!gDriving && now - gQuietNs >= kArbiterLeaseNs)) {
        return 0;
    }
    return gHolder;
}

PageId arbiter_Requester() {
    return first_asker();
}

PageId arbiter_HandedTo(int64_t now) {
    return gHandedTo != 0 && now < gHandedUntil ? gHandedTo : 0;
}

int64_t arbiter_LeaseEnds() {
    return gHolder != 0 && !gDriving ? gQuietNs + kArbiterLeaseNs : 0;
}

bool arbiter_HeldOff(PageId page) {
    auto it = gPages.find(page);
    return it != gPages.end() && it->second.heldOff;
}

bool arbiter_Asking(PageId page) {
    auto it = gPages.find(page);
    return it != gPages.end() && it->second.asking;
}

void arbiter_Reset() {
    gPages.clear();
    gHolder = 0;
    gDriving = false;
    gQuietNs = 0;
    gHandedTo = 0;
    gHandedUntil = 0;
    gAskCount = 0;
}
