// The sorted array behind BTree and the walking of it.
#include "foundation/objects/btree.h"

BTree::BTree(int order, int a, int b, int c, int d, int e, int f, int g, CompareFn compareFn)
    : version(0), cmp(compareFn) {
    int v[8] = {order, a, b, c, d, e, f, g};
    for (int i = 0; i < 8; i++)
        params[i] = v[i];
}

BTree::~BTree() {}

void BTree::record(int insert, int position) {
    version++;
    log.push_back(Change{insert, position});
    if (log.size() > MAX_LOG)
        log.pop_front();
}

int BTree::leadingKept(unsigned long since, int prefix) const {
    if (since > version || version - since > log.size())
        return 0;
    for (size_t k = log.size() - (version - since); k < log.size() && prefix > 0; k++) {
        const Change& c = log[k];
        if (c.position >= prefix)
            continue;
        prefix = c.insert ? c.position : prefix - 1;
    }
    return prefix < 0 ? 0 : prefix;
}

void* BT_Path::at(PList& p, int i) {
    if (i < 0 || i >= (int)tree->items.size()) {
        // Off either end: before the first or after the last element.
        p.index = i < 0 ? -1 : (int)tree->items.size() - 1;
        p.found = 0;
        p.element = nullptr;
        p.version = tree->version;
        return nullptr;
    }
    p.index = i;
    p.found = 1;
    p.element = tree->items[i];
    p.version = tree->version;
    return p.element;
}

void* BT_Path::visit(PList& p, int i) {
    void* e = at(p, i);
    if (e && tree->keyCopy) {
        void* k = tree->keyCopy(e);
        void (*rel)(void*) = tree->keyRelease;
        p.lastKey = k ? std::shared_ptr<void>(k, [rel](void* x) { if (rel) rel(x); }) : std::shared_ptr<void>();
    } else if (!e && p.found == 0 && p.index < 0) {
        p.lastKey.reset();   // before the first element: nothing visited
    }
    return e;
}

int BT_Path::refresh(PList& p) {
    if (p.version == tree->version)
        return 1;
    if (p.lastKey) {
        // Re-locate by the last key visited: the path sits on an element
        // with that key, or after the last element ordered before it.
        BTree::CompareFn cmp = tree->compare();
        int lo = 0, hi = (int)tree->items.size();
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (cmp(tree->items[mid], p.lastKey.get()) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < (int)tree->items.size() && cmp(tree->items[lo], p.lastKey.get()) == 0) {
            p.index = lo;
            p.found = 1;
            p.element = tree->items[lo];
        } else {
            p.index = lo - 1;
            p.found = 0;
            p.element = nullptr;
        }
        p.version = tree->version;
        return 1;
    }
    unsigned long behind = tree->version - p.version;
    if (p.version < tree->version && behind <= tree->log.size()) {
        size_t start = tree->log.size() - behind;
        for (size_t k = start; k < tree->log.size(); k++) {
            const BTree::Change& c = tree->log[k];
            if (c.insert) {
                if (c.position <= p.index)
                    p.index++;
            } else if (c.position < p.index) {
                p.index--;
            } else if (c.position == p.index) {
                // The element under the path is gone: the path now sits
                // just after its predecessor.
                p.found = 0;
                p.index--;
            }
        }
        p.version = tree->version;
        return 1;
    }
    // Too old for the log: find the last element by identity.
    for (size_t i = 0; i < tree->items.size(); i++) {
        if (tree->items[i] == p.element && p.found) {
            p.index = (int)i;
            p.version = tree->version;
            return 1;
        }
    }
    dprintfx(D_ALWAYS, 0, "BT_Path: a walk lost its place after %lu changes of the tree; the walk ends\n", behind);
    return 0;
}

void* BT_Path::locate_value(SimpleVector<PList>& path, void* key, BTree::CompareFn override) {
    BTree::CompareFn cmp = override ? override : tree->compare();
    PList& p = path[0];
    p.lastKey.reset();   // a search starts a new position
    int lo = 0, hi = (int)tree->items.size();
    // The first element is asked first: a queue served in its order finds
    // there the element it takes. Otherwise the search is the whole one,
    // which meets what it did before even where a key was changed in place.
    if (hi > 0 && cmp(tree->items[0], key) == 0)
        return at(p, 0);
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = cmp(tree->items[mid], key);
        if (c == 0) {
            return at(p, mid);
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    p.index = lo - 1;   // not found: the path sits after the predecessor
    p.found = 0;
    p.element = nullptr;
    p.version = tree->version;
    return nullptr;
}

int BT_Path::insert_element(SimpleVector<PList>& path, void* element) {
    if (path.size() < 1)
        return 0;
    PList& p = path[0];
    int pos = p.index + 1;
    if (p.version != tree->version || p.found || pos < 0 || pos > (int)tree->items.size())
        return 0;
    tree->items.insert(tree->items.begin() + pos, element);
    tree->record(1, pos);
    at(p, pos);
    return 1;
}

int BT_Path::delete_element(SimpleVector<PList>& path) {
    if (path.size() < 1)
        return 0;
    PList& p = path[0];
    if (p.version != tree->version || !p.found || p.index < 0 || p.index >= (int)tree->items.size())
        return 0;
    tree->items.erase(tree->items.begin() + p.index);
    tree->record(0, p.index);
    p.found = 0;
    p.element = nullptr;
    p.index--;
    p.version = tree->version;
    return 1;
}

void* BT_Path::locate_first(SimpleVector<PList>& path) {
    path[0].lastKey.reset();
    return visit(path[0], 0);
}

void* BT_Path::locate_at(SimpleVector<PList>& path, int i) {
    path[0].lastKey.reset();
    return visit(path[0], i);
}

void* BT_Path::locate_last(SimpleVector<PList>& path) {
    path[0].lastKey.reset();
    return visit(path[0], (int)tree->items.size() - 1);
}

void* BT_Path::locate_next(SimpleVector<PList>& path) {
    if (path.size() < 1)
        return nullptr;
    PList& p = path[0];
    if (!refresh(p))
        return nullptr;
    return visit(p, p.index + 1);
}

void* BT_Path::locate_previous(SimpleVector<PList>& path) {
    if (path.size() < 1)
        return nullptr;
    PList& p = path[0];
    if (!refresh(p))
        return nullptr;
    // A path without an element sits after the predecessor, so the
    // previous element is the one under its index.
    int target = p.found ? p.index - 1 : p.index;
    return visit(p, target);
}
