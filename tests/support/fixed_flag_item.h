#pragma once
// A flag as a registry hands it to a storage: a fixed value and default state.

#include "flag/flag_api.h"

namespace test_support {

class fixed_flag_item final : public flag::item_api {
public:
    fixed_flag_item(bool value, bool is_default) : value_(value), is_default_(is_default) {}
    int32_t version() const override { return 2; }
    bool value() const override { return value_; }
    bool is_default() const override { return is_default_; }
    void set(bool, bool) override {}
    const char* tag() const override { return nullptr; }
    int32_t declaration_count() const override { return 1; }
    bool is_declared_ex() const override { return false; }
    bool default_value() const override { return false; }

private:
    bool value_;
    bool is_default_;
};

} // namespace test_support
