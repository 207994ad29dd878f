/*
 * Runs the local metrics store. create checks a descriptor and fills in default units and buckets.
 * It then takes a data area from the shared block, by finding or adding string, descriptor and
 * metric records, or from private memory, and passes it to make_handle. Every handle made goes on
 * the lock-free owned_ list, which only the destructor frees. Names map to handles in by_name_ and
 * list_ under the recursive mutex, and refresh adopts metrics other processes wrote into the
 * block.
 */
#include "metric/manager.h"

#include "metric/handles.h"
#include "metric/memory_file.h"
#include "pelk/format.h"
#include "pelk/logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk::metric {

namespace {

const pelk::logger& shared_log() {
    static const pelk::logger lg("shared");
    return lg;
}

const char* const unit_names[] = {"event", "enum", "linear", "bool", "num", "ms", "us", "count"};

// Hashes the key eight bytes at a time, read through memcpy so any alignment works. It then folds
// in the one to seven tail bytes through the fall-through switch and mixes the result; an empty
// key still passes through the final mixing.
uint64_t murmur64a(const void* key, size_t length, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const auto* p = static_cast<const unsigned char*>(key);
    uint64_t h = seed ^ (length * m);
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint64_t k;
        std::memcpy(&k, p + i, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = p + (length & ~size_t{7});
    switch (length & 7) {
    case 7: h ^= uint64_t{tail[6]} << 48; [[fallthrough]];
    case 6: h ^= uint64_t{tail[5]} << 40; [[fallthrough]];
    case 5: h ^= uint64_t{tail[4]} << 32; [[fallthrough]];
    case 4: h ^= uint64_t{tail[3]} << 24; [[fallthrough]];
    case 3: h ^= uint64_t{tail[2]} << 16; [[fallthrough]];
    case 2: h ^= uint64_t{tail[1]} << 8; [[fallthrough]];
    case 1:
        h ^= uint64_t{tail[0]};
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Record length counting the 16 bytes before the payload, the 16-byte metric_header and a data
// area of 12 + 4n, rounded up to 16. For 50 buckets, 44 + 200 = 244 rounds to 256, the same as
// (200 + 59) & ~15.
uint32_t metric_record_length(uint32_t buckets) { return (4 * buckets + 59) & ~15u; }

// The first 16 payload bytes of a metric record.
struct metric_header {
    uint32_t name;
    uint32_t units;
    uint32_t descriptor;
    uint32_t info;
};

metric_header metric_header_of(const block::view& b, const block::record& r) {
    metric_header h;
    std::memcpy(&h, b.at(r.offset + 16), sizeof h);
    return h;
}

stats_ifc* errors_factory_for(stats_ifc_manager_2* m, const char* name) {
    // The error counter is an enum of 1 to 3, so the codes 2 and 3 from make_handle each land in
    // their own bucket.
    return stats_ifc_manager::get_enum(m, name, 3);
}

} // namespace

manager_implementation::~manager_implementation() {
    // Handles are freed by walking owned_, not by_name_, so every handle made, named or not, is
    // deleted once. The acquire load pairs with make_owned's release push.
    for (handle_base* h = owned_.load(std::memory_order_acquire); h;) {
        handle_base* next = h->next_owned;
        delete h;
        h = next;
    }
    if (map_address_) ::munmap(map_address_, map_length_);
    if (fd_ >= 0) ::close(fd_);
    if (shared_fd_ > 0) ::close(shared_fd_);
}

void manager_implementation::adopt_block(void* address, size_t length, int fd) {
    map_address_ = address;
    map_length_ = length;
    fd_ = fd;
    block_ = block::view(static_cast<unsigned char*>(address), static_cast<uint32_t>(length));
}

uint64_t manager_implementation::descriptor_key(const pelk::metric::descriptor* d) const {
    if (!d || d->size < descriptor_size || !d->name || d->name_length == 0) return 0;
    // Units and bucket count play no part in the key, so descriptors that differ only there share
    // a key. Type, min and max are folded in at different multiples before the exclusive-or.
    return murmur64a(d->name, d->name_length, 0xc70f6907) ^ (int64_t{d->type} * 2) ^
           (int64_t{d->min} * 4) ^ (int64_t{d->max} * 8);
}

void* manager_implementation::place_in_block(pelk::metric::descriptor& c) {
    const uint32_t name_at = block_.intern({c.name, c.name_length});
    const uint32_t units_at = block_.intern({c.units, c.units_length});
    if (!name_at || !units_at) return nullptr;
    const auto name_rec = block_.record_at(name_at);
    const auto units_rec = block_.record_at(units_at);
    const auto name = name_rec ? block_.string_of(*name_rec) : std::nullopt;
    const auto units = units_rec ? block_.string_of(*units_rec) : std::nullopt;
    if (!name || !units) return nullptr;

    // A descriptor record is reused when its payload bytes equal type, buckets, min and max
    // exactly. A complete match of the wrong length is logged, and the walk keeps looking.
    const block::view::descriptor_payload wanted{c.type, c.buckets, c.min, c.max};
    uint32_t desc_at = 0;
    block_.walk([&](const block::record& r) {
        if (r.kind != block::kind_descriptor || !r.complete || r.length < 32 ||
            std::memcmp(block_.at(r.offset + 16), &wanted, sizeof wanted) != 0)
            return true;
        if (r.length != 32) block::log_internal_error("upsert failed", r.offset);
        else desc_at = r.offset;
        return desc_at == 0;
    });
    if (!desc_at) {
        desc_at = block_.allocate(sizeof wanted, block::kind_descriptor);
        if (!desc_at) return nullptr;
        const auto r = block_.record_at(desc_at);
        if (!r || r->length < 32) {
            block::log_internal_error("allocation failed", 0);
            return nullptr;
        }
        // The payload is written before complete marks the record, so walkers that skip incomplete
        // records never see it half filled.
        std::memcpy(block_.at(desc_at + 16), &wanted, sizeof wanted);
        block_.complete(desc_at);
    }

    // The metric record is matched on the three offsets plus a zero info word, so the same name,
    // units and descriptor lead back to the same data area.
    const metric_header header{name_at, units_at, desc_at, 0};
    const uint32_t length = metric_record_length(c.buckets);
    uint32_t metric_at = 0;
    block_.walk([&](const block::record& r) {
        if (r.kind != block::kind_metric || !r.complete || r.length < 32 ||
            std::memcmp(block_.at(r.offset + 16), &header, sizeof header) != 0)
            return true;
        if (r.length != length) block::log_internal_error("upsert failed", r.offset);
        else metric_at = r.offset;
        return metric_at == 0;
    });
    if (!metric_at) {
        metric_at = block_.allocate(sizeof header + static_cast<uint32_t>(data_area_size(c.buckets)),
                                    block::kind_metric);
        if (!metric_at) return nullptr;
        std::memcpy(block_.at(metric_at + 16), &header, sizeof header);
        block_.complete(metric_at);
    }
    const auto r = block_.record_at(metric_at);
    if (!r || !r->complete || r->length < 48 || r->length != length) return nullptr;
    c.name = name->data();
    c.units = units->data();
    // The data area starts after the 16-byte record prefix and the 16-byte header. The copy's
    // texts now point into the block, so they live as long as the mapping.
    return block_.at(metric_at + 32);
}

handle_base* manager_implementation::make_owned(const pelk::metric::descriptor& d, void* data,
                                                stats_ifc** result) {
    const made_handle made = make_handle(d, data);
    if (made.error) count_error(made.error);
    *result = made.inert ? inert_metric() : made.handle;
    if (made.handle) {
        handle_base* head = owned_.load(std::memory_order_relaxed);
        // Lock-free push: each failed compare-exchange reloads head, and next_owned is re-pointed
        // at it before the next try.
        do made.handle->next_owned = head;
        while (!owned_.compare_exchange_weak(head, made.handle, std::memory_order_release,
                                             std::memory_order_relaxed));
    }
    return made.handle;
}

stats_ifc* manager_implementation::make_metric(const pelk::metric::descriptor& d, void* data) {
    stats_ifc* result = nullptr;
    make_owned(d, data, &result);
    return result;
}

void manager_implementation::count_error(int32_t value) {
    stats_ifc* h = errors_.load(std::memory_order_acquire);
    if (!h) {
        // The lock is recursive, so this is safe from inside a factory that
        // get_or_create runs under it.
        h = find_or_make("metric.errors", [this](const char* name) { return errors_factory_for(this, name); });
        errors_.store(h, std::memory_order_release);
    }
    h->add(value, 1);
}

stats_ifc* manager_implementation::create(const pelk::metric::descriptor& d, bool copy_strings) {
    try {
        if (d.size != descriptor_size || !d.name || d.name_length == 0 || (d.type == type_enum && d.min != 1))
            return inert_metric();
        pelk::metric::descriptor c = d;
        if (!c.units || c.units_length == 0) {
            c.units = unit_name(c.type);
            c.units_length = static_cast<uint32_t>(std::strlen(c.units));
        }
        if (c.buckets == 0) c.buckets = default_buckets(c.type, c.min, c.max);
        // Linear 1 to 10 gets 12 buckets and passes. Linear 1 to 60 would need 63 and, like any
        // count over 50 (over 2000 for an enum) or a default of 0, gets the inert handle.
        if (c.buckets < 1 || c.buckets > (c.type == type_enum ? 2000u : 50u)) return inert_metric();

        pelk::metric::descriptor placed = c;
        void* data = block_ ? place_in_block(placed) : nullptr;
        std::unique_ptr<int64_t[]> own_data;
        if (data) {
            c = placed;
        } else {
            // The private area is rounded up to whole int64s and zeroed: 50 buckets need 212
            // bytes, so 27 values or 216 bytes.
            own_data = std::make_unique<int64_t[]>((data_area_size(c.buckets) + 7) / 8);
            data = own_data.get();
        }
        stats_ifc* result = nullptr;
        handle_base* h = make_owned(c, data, &result);
        if (h && own_data) {
            // Without copy_strings the handle keeps the caller's name and units pointers, which
            // must then outlive it. Block-placed metrics already point at block texts.
            if (copy_strings)
                h->keep_strings(std::string(c.name, c.name_length), std::string(c.units, c.units_length));
            h->keep_data(std::move(own_data));
        }
        // A null result becomes the inert handle. own_data, if not handed over, is freed when the
        // function returns.
        return result ? result : inert_metric();
    } catch (...) {
        return inert_metric();
    }
}

template <typename Factory>
stats_ifc* manager_implementation::find_or_make(const char* name, Factory&& factory) {
    try {
        pelk::scoped_lock lock(mutex_);
        if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
        stats_ifc* m = factory(name);
        if (!m) m = inert_metric();
        // The factory may have registered the name itself.
        const auto [it, added] = by_name_.emplace(name, m);
        // Only handles with a descriptor enter list_, so metric_at never enumerates the inert
        // handle.
        if (added && m->descriptor()) list_.push_back(m);
        return it->second;
    } catch (...) {
        return inert_metric();
    }
}

stats_ifc* manager_implementation::get_or_create(const char* name, metric_factory factory) {
    if (!name) return factory ? inert_metric() : nullptr;
    if (!factory) {
        pelk::scoped_lock lock(mutex_);
        const auto it = by_name_.find(name);
        return it != by_name_.end() ? it->second : nullptr;
    }
    return find_or_make(name, factory);
}

stats_ifc* manager_implementation::metric_at(uint32_t index) {
    pelk::scoped_lock lock(mutex_);
    return index < list_.size() ? list_[index] : nullptr;
}

bool manager_implementation::share_block(int32_t* descriptor, uint32_t* size) {
    if (!block_) return false;
    pelk::scoped_lock lock(mutex_);
    // The descriptor is duplicated once and cached. A failed dup leaves shared_fd_ at 0, so this
    // call reports 0 and a later one tries again.
    if (fd_ >= 0 && shared_fd_ == 0) {
        int d = ::dup(fd_);
        if (d == 0) {
            // 0 reads as "no handle" to the receiver.
            const int again = ::dup(fd_);
            ::close(0);
            // The second dup is taken while 0 is still held, so it is at least 1; closing 0 then
            // frees the first copy.
            d = again;
        }
        if (d < 0) {
            shared_log().log_int("invalid handle: %1%", errno);
        } else {
            shared_fd_ = d;
            shared_log().log_int("handle: %1%", d);
        }
    }
    *descriptor = shared_fd_;
    *size = block_.size();
    return true;
}

void manager_implementation::refresh() {
    try {
        static const pelk::logger lg("metric");
        std::map<uint32_t, std::string> strings;
        std::map<uint32_t, block::view::descriptor_payload> descriptors;
        uint32_t updated = 0, added = 0;
        // Strings and descriptors are remembered by offset as the walk meets them. Any malformed
        // record ends the walk, as does a metric whose references or bucket count do not check
        // out.
        block_.walk([&](const block::record& r) {
            if (!r.complete) return true;
            if (r.kind == block::kind_string) {
                const auto text = block_.string_of(r);
                if (!text) return false;
                strings[r.offset] = std::string(*text);
                return true;
            }
            if (r.kind == block::kind_descriptor) {
                const auto p = block_.descriptor_of(r);
                if (!p) return false;
                descriptors[r.offset] = *p;
                return true;
            }
            if (r.kind != block::kind_metric || r.length < 48) return false;
            // Offsets written by another process are only ever looked up among
            // records this walk has already checked.
            const metric_header h = metric_header_of(block_, r);
            const auto name = strings.find(h.name);
            const auto units = strings.find(h.units);
            const auto p = descriptors.find(h.descriptor);
            if (name == strings.end() || units == strings.end() || p == descriptors.end()) return false;
            const auto [type, buckets, min, max] = p->second;
            // The stored bucket count must be the type's default, and the record length must match
            // it, so the data area at +32 is as long as the handle will index.
            if (buckets != default_buckets(type, min, max) || r.length != metric_record_length(buckets))
                return false;
            // updated counts every valid metric record, known or new; added counts only those
            // adopted here.
            ++updated;
            pelk::scoped_lock lock(mutex_);
            // A name already known, local or adopted earlier, keeps its handle. The lock is taken
            // per record.
            if (by_name_.count(name->second)) return true;
            pelk::metric::descriptor d;
            d.name = name->second.c_str();
            d.name_length = static_cast<uint32_t>(name->second.size());
            d.units = units->second.c_str();
            d.units_length = static_cast<uint32_t>(units->second.size());
            d.type = type;
            d.min = min;
            d.max = max;
            d.buckets = buckets;
            stats_ifc* result = nullptr;
            handle_base* made = make_owned(d, block_.at(r.offset + 32), &result);
            if (made) {
                // The walk's strings are copied into the handle, since the maps end with this
                // call.
                made->keep_strings(name->second, units->second);
                by_name_.emplace(name->second, made);
                list_.push_back(made);
                ++added;
            }
            return true;
        });
        if (updated)
            lg.write(0, pelk::runtime_format("updated: %1% new: %2%")
                            .add(pelk::to_string_u32(updated))
                            .add(pelk::to_string_u32(added))
                            .str());
    } catch (...) {
    }
}

manager_implementation* create_local_manager() {
    auto* m = new manager_implementation();
    // Failing to open or size the file still returns a working manager that uses private memory
    // only.
    int fd = detail::open_memory_file();
    if (fd < 0 || ::ftruncate(fd, block::default_size) != 0) {
        shared_log().log_int("temp file error: %1%", errno);
        if (fd >= 0) ::close(fd);
        return m;
    }
    // Best effort: only a memfd takes seals.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* address = ::mmap(nullptr, block::default_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        shared_log().log_int("cannot mmap: %1%", errno);
        ::close(fd);
        return m;
    }
    m->adopt_block(address, block::default_size, fd);
    m->block_.format();
    static const pelk::logger metrics_log("metrics");
    metrics_log.log("allocated");
    for (const char* unit : unit_names) m->block_.intern(unit);
    return m;
}

manager_implementation* open_shared_manager(int fd, uint32_t size) {
    struct stat st;
    // The size must cover the block header, be a multiple of 16 and not exceed the file, so the
    // mapping never reaches past the file's end.
    if (fd < 0 || size < block::header_size || size % 16 != 0 || ::fstat(fd, &st) != 0 ||
        st.st_size < static_cast<off_t>(size))
        return nullptr;
    // Duplicated with close-on-exec at 1 or above, so the manager holds its own descriptor, never
    // 0, and the caller keeps fd.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    if (own < 0) return nullptr;
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
    if (address == MAP_FAILED) {
        ::close(own);
        return nullptr;
    }
    auto m = std::make_unique<manager_implementation>();
    m->adopt_block(address, size, own);
    // On an invalid header, the unique_ptr's destructor unmaps the block and closes the duplicate.
    if (!m->block_.header_valid()) return nullptr;
    return m.release();
}

} // namespace pelk::metric
