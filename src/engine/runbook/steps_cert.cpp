// The certificate runbook: the probe that reads a TLS Secret's served certificate, and the steps
// that tell a renewed certificate from one cert-manager fails to renew and one renewed by hand.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {
namespace {

// A distinguished name as one line of text.
std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) return "";
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string ReadCommand(const Case& c, std::string_view action) {
  return "kubectl -n " + c.Item.NS + " get secret " + c.Item.Name +
         R"( -o jsonpath='{.data.tls\.crt}' | base64 -d | openssl x509 -noout )" +
         std::string(action);
}

}  // namespace

ProbeResult probeCert(const Case& c) {
  std::optional<k8s::Secret> secret;
  for (k8s::Secret& s : c.V.Secrets()) {
    if (s.Namespace() == c.Item.NS && s.Name() == c.Item.Name) secret = std::move(s);
  }
  if (!secret) {
    return base::Fail(fmt::format("secret {}/{} no longer exists", c.Item.NS, c.Item.Name));
  }
  std::optional<k8s::Certificate> cert;
  if (const auto pem = base::Base64Decode(secret->Data()["tls.crt"].String())) {
    cert = engine::LeafCert(*pem);
  }
  if (!cert) return std::vector<Fact>{BoolFact("cert.exists", true), BoolFact("cert.unreadable", true)};

  const base::SysTime not_after = cert->NotAfter();
  const auto hours_left = std::chrono::duration_cast<std::chrono::hours>(base::SatDiff(not_after, c.Now())).count();
  std::vector<Fact> facts = {
      BoolFact("cert.exists", true),
      StrFact("cert.name", engine::CertName(*cert)),
      StrFact("cert.issuer", cert->IssuerCommonName()),
      StrFact("cert.notAfter", base::FormatRFC3339(not_after)),
      IntFact("cert.hoursLeft", hours_left),
      BoolFact("cert.selfSigned", NameText(X509_get_issuer_name(cert->native())) ==
                                      NameText(X509_get_subject_name(cert->native()))),
      StrFact("cert.manager",
              std::string(secret->Annotation("cert-manager.io/certificate-name").value_or(""))),
  };
  std::vector<std::string> ingresses;
  for (const k8s::Ingress& ing : c.V.Ingresses()) {
    if (ing.Namespace() != c.Item.NS) continue;
    for (k8s::Value tls : ing.Spec()["tls"].Items()) {
      if (tls["secretName"].String() == c.Item.Name) ingresses.emplace_back(ing.Name());
    }
  }
  if (!ingresses.empty()) {
    facts.push_back(StrFact("cert.ingresses", joinFirst(ingresses, 3, ", ")));
    facts.push_back(IntFact("cert.ingressTotal", static_cast<std::int64_t>(ingresses.size())));
  }
  return facts;
}

void certOpen(Case& c) {
  if (!c.Bool("cert.exists")) {
    c.Headline("The Secret this alert names no longer exists");
    c.Find("info", "Secret is gone",
           "Deleted since triage — if a renewal replaced it under a new name, whatever serves TLS "
           "needs to point at that name.");
    c.Done();
    return;
  }
  if (c.Bool("cert.unreadable")) {
    c.Headline("tls.crt in this Secret does not parse as a certificate");
    c.Find("warn", "Unreadable certificate",
           "The Secret is type kubernetes.io/tls but its tls.crt is not a PEM certificate. Anything "
           "configured to serve it will fail its TLS handshakes.",
           {ReadCommand(c, "-text")});
    c.Done();
    return;
  }
  c.Cmd({ReadCommand(c, "-enddate")});
  c.Learn("cert.opened", true);
}

void certRenewed(Case& c) {
  const std::string not_after = c.Str("cert.notAfter");
  c.Headline(fmt::format("This certificate was renewed — it is valid until {} now", not_after));
  c.Find("ok", "Recovered: a fresh certificate is in place",
         fmt::format("{} {}. Servers pick the new cert up on their next reload; anything still "
                     "serving the old one just hasn't reloaded yet.",
                     base::Quote(c.Str("cert.name")), certDeadline(c)),
         {"notAfter: " + not_after});
  c.Ref("secrets", "Secret", c.Item.NS, c.Item.Name, "the renewed secret");
  c.Done();
}

void certManaged(Case& c) {
  const std::string manager = c.Str("cert.manager");
  c.Headline(fmt::format("cert-manager owns this certificate and has not renewed it — {} {}",
                         base::Quote(c.Str("cert.name")), certDeadline(c)));
  c.Find("crit", "Automatic renewal is not happening",
         "cert-manager renews well before expiry (default: at two-thirds of lifetime), so a managed "
         "cert this close to its date means renewal has been failing for a while — usually a "
         "failing ACME challenge, a rate limit, or an issuer that can no longer authenticate.",
         {"cert-manager.io/certificate-name: " + manager, "notAfter: " + c.Str("cert.notAfter")});
  certServedBy(c);
  c.Fix({fmt::format("`kubectl -n {} describe certificate {}` — the Ready condition says why the "
                     "last attempt failed.",
                     c.Item.NS, manager),
         fmt::format("Walk the chain if that is not enough: `kubectl -n {} get "
                     "certificaterequest,order,challenge` and read the newest of each.",
                     c.Item.NS)});
  c.Ref("secrets", "Secret", c.Item.NS, c.Item.Name, "the expiring secret");
  c.Done();
}

void certManual(Case& c) {
  std::vector<std::string> evidence = {
      "notAfter: " + c.Str("cert.notAfter"),
      "issuer: " + orDefault(c.Str("cert.issuer"), "(none)"),
  };
  if (c.Bool("cert.selfSigned")) evidence.emplace_back("self-signed");
  c.Headline(fmt::format("{} {} and nothing automates its renewal", base::Quote(c.Str("cert.name")),
                         certDeadline(c)));
  c.Find("warn", "Hand-provisioned certificate near its date",
         "No cert-manager annotations on the Secret, so renewal is on whoever created it. Once it "
         "lapses, clients refuse the handshake — this fails loudly and all at once.",
         std::move(evidence));
  certServedBy(c);
  c.Fix({fmt::format("Renew with your issuer, then replace in place: `kubectl -n {} create secret "
                     "tls {} --cert=tls.crt --key=tls.key --dry-run=client -o yaml | kubectl apply "
                     "-f -`.",
                     c.Item.NS, c.Item.Name),
         "Or stop doing this by hand: cert-manager with an ACME or CA issuer renews it for you."});
  c.Ref("secrets", "Secret", c.Item.NS, c.Item.Name, "the expiring secret");
  c.Done();
}

}  // namespace torvane::runbook
