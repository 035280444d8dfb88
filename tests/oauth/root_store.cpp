#include "root_store.h"

#include <windows.h>
// After windows.h, which it needs; apart from OpenSSL's headers, whose names it takes.
#include <wincrypt.h>

#include <stdexcept>

namespace postwick::oauth {

// The machine's own ROOT store, which the system's "ROOT" includes: an entry added to the
// user's is not seen by a later opening under wine, and asks the user on Windows.
namespace {

// Written to the registry when closed.
HCERTSTORE openMachineRoot() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) throw std::runtime_error("no ROOT store");
    return store;
}

}  // namespace

RootStoreEntry::RootStoreEntry(const std::string& der) {
    HCERTSTORE store = openMachineRoot();
    PCCERT_CONTEXT added = nullptr;
    const BOOL ok = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added);
    CertCloseStore(store, 0);
    if (!ok) throw std::runtime_error("the ROOT store refused the certificate");
    added_ = added;
}

RootStoreEntry::~RootStoreEntry() {
    const auto added = static_cast<PCCERT_CONTEXT>(added_);
    HCERTSTORE store = openMachineRoot();
    if (PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr))
        CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
}

}  // namespace postwick::oauth
