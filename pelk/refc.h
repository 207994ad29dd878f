#pragma once
// Reference counting: the atomic count, the counted base class, the interface
// of objects that cross the host boundary and the owning pointer.

#include <atomic>
#include <cstdint>
#include <utility>

namespace pelk {

// Thrown (as the integer 1) when a null object is bound or dereferenced.
[[noreturn]] void throw_null_object();

class reference_counted {
public:
    void add_ref() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when the count reached zero; the caller then destroys the object.
    bool release() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int32_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    // Adds a reference only while one is still held; false once the count
    // reached zero (the object is being destroyed).
    bool try_add_ref() noexcept {
        int32_t n = count_.load(std::memory_order_relaxed);
        while (n > 0)
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }

private:
    std::atomic<int32_t> count_{0};
};

class refc_obj_class {
public:
    refc_obj_class() = default;
    refc_obj_class(const refc_obj_class&) = delete;
    refc_obj_class& operator=(const refc_obj_class&) = delete;
    virtual ~refc_obj_class() = default;
    // Returning true keeps the object alive; no class of ours overrides it.
    virtual bool on_last_release() { return false; }

    void add_ref() noexcept { refs_.add_ref(); }
    void release() {
        if (refs_.release()) destroy_self();
    }
    int32_t ref_count() const noexcept { return refs_.count(); }
    bool try_add_ref() noexcept { return refs_.try_add_ref(); }
    void destroy_self() {
        if (!on_last_release()) delete this;
    }

private:
    reference_counted refs_;
};

template <typename T>
class refc_obj {
public:
    refc_obj() noexcept = default;
    // Binding adds a reference: a fresh object goes from 0 to 1.
    explicit refc_obj(T* p) : p_(p) {
        if (!p_) throw_null_object();
        p_->add_ref();
    }
    refc_obj(const refc_obj& other) noexcept : p_(other.p_) {
        if (p_) p_->add_ref();
    }
    refc_obj(refc_obj&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <typename U>
    refc_obj(const refc_obj<U>& other) noexcept : p_(other.get_raw()) {
        if (p_) p_->add_ref();
    }
    ~refc_obj() { reset(); }

    refc_obj& operator=(refc_obj other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->release();
    }
    T* operator->() const {
        if (!p_) throw_null_object();
        return p_;
    }
    T& operator*() const {
        if (!p_) throw_null_object();
        return *p_;
    }
    // The object; an empty holder throws error_in("get").
    T* get() const;
    T* get_raw() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const refc_obj& other) const noexcept { return p_ == other.p_; }

private:
    T* p_ = nullptr;
};

[[noreturn]] void throw_empty_get();

template <typename T>
T* refc_obj<T>::get() const {
    if (!p_) throw_empty_get();
    return p_;
}

template <typename T, typename... Args>
refc_obj<T> make_refc(Args&&... args) {
    return refc_obj<T>(new T(std::forward<Args>(args)...));
}

} // namespace pelk

namespace pelk_abi {
// Objects crossing the host boundary: add-ref and release are the first two
// virtual operations.
class refc_obj_class {
public:
    virtual void add_ref() = 0;
    virtual void release() = 0;

protected:
    ~refc_obj_class() = default;
};
} // namespace pelk_abi
