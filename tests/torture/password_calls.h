// The password calls that both fault programs make of the component: the
// store of a new password for one URL and user, and its retrieval.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "harness.h"

namespace torture {

class PasswordCalls {
public:
    PasswordCalls(CConveyorObj* obj, const char* url) : m_obj(obj), m_url(url) {}

    // What is stored now, read as a later call reads it: that must work.
    std::u16string Stored()
    {
        molvane_test::Bstr got;
        EXPECT_EQ(m_obj->RetrievePassword(m_url, m_user, got.out()), S_OK) << molvane_test::TakeDescription();
        return got.str();
    }
    // The password of the store under way.
    const std::u16string& value() const { return m_value; }

    // StorePassword of a new password, after `prepare`. After each k,
    // `check` looks at what the call left, and then a store works again.
    Case Store(const char* name, std::function<void()> prepare, std::function<void(bool)> check)
    {
        return {name,
                [this, prepare] {
                    if (prepare) prepare();
                    m_value = u"password " + molvane_test::Wide(std::to_string(++m_round));
                    m_password.emplace(m_value);
                    SetErrorInfo(0, nullptr);
                },
                [this](const char*& problem) {
                    return Component(m_obj->StorePassword(m_url, m_user, *m_password), problem);
                },
                [this, check](bool ok) {
                    ExpectErrorText();
                    if (check) check(ok);
                    molvane_test::Bstr again(m_value + u" again");
                    EXPECT_EQ(m_obj->StorePassword(m_url, m_user, again), S_OK) << molvane_test::TakeDescription();
                    EXPECT_EQ(Stored(), m_value + u" again");
                }};
    }

    // RetrievePassword of what the last store's check stored.
    Case Retrieve()
    {
        return {"RetrievePassword",
                [this] {
                    SetErrorInfo(0, nullptr);
                    m_got = nullptr;
                },
                [this](const char*& problem) {
                    const HRESULT hr = m_obj->RetrievePassword(m_url, m_user, &m_got);
                    if (FAILED(hr) && m_got) problem = "a value given out on failure";
                    return Component(hr, problem);
                },
                [this](bool ok) {
                    ExpectErrorText();
                    if (ok) {
                        EXPECT_EQ(std::u16string(m_got ? m_got : u""), m_value + u" again");
                    }
                    SysFreeString(m_got);
                    m_got = nullptr;
                    EXPECT_EQ(Stored(), m_value + u" again");
                }};
    }

private:
    CConveyorObj* m_obj;
    molvane_test::Bstr m_url;
    molvane_test::Bstr m_user{"someone"};
    int m_round = 0;
    std::u16string m_value;
    std::optional<molvane_test::Bstr> m_password;
    BSTR m_got = nullptr;
};

}  // namespace torture
