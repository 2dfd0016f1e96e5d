#include "backend/failure_text.hpp"

#include "common/text.hpp"

namespace vantra {

namespace {

// What a cause means, for a failure whose step has no sentence of its own; a cause whose sentence
// is built around the detail (a duration) says the detail in it.
std::string cause_sentence(Cause cause, std::string_view detail) {
    switch (cause) {
        case Cause::host_unknown:
            return "nom de serveur introuvable";
        case Cause::connection_refused:
            return "connexion refusée par le serveur";
        case Cause::timed_out:
            return "le serveur n'a pas répondu à temps";
        case Cause::stalled:
            return "le serveur ne répond plus (rien depuis " + std::string(detail) + ")";
        case Cause::step_too_long:
            return "l'étape dépasse " + std::string(detail) + ", abandonnée";
        case Cause::connection_cut:
            return "connexion interrompue";
        case Cause::no_answer:
            return "connexion fermée par le serveur sans réponse";
        case Cause::tls_handshake:
            return "échec de la connexion sécurisée (TLS)";
        case Cause::certificate:
            return "certificat du serveur refusé";
        case Cause::redirect_elsewhere:
            return "redirection vers une autre adresse refusée : les identifiants ne quittent pas "
                   "l'adresse de l'instance";
        case Cause::redirect_to_http:
            return "redirection de https vers http refusée : la suite passerait en clair";
        case Cause::out_of_memory:
            return "mémoire insuffisante";
        case Cause::missing:
            return "fichier ou dossier introuvable";
        case Cause::permission_denied:
            return "accès refusé";
        case Cause::is_link:
            return "lien symbolique refusé";
        case Cause::not_regular_file:
            return "ce n'est pas un fichier ordinaire";
        case Cause::too_large:
            return "trop volumineux";
        case Cause::changed:
            return "le fichier a changé pendant sa lecture";
        case Cause::no_space:
            return "plus de place sur le disque";
        case Cause::host_key_unknown:
            return "clé d'hôte SSH inconnue : ajoutez la clé du serveur au fichier known_hosts";
        case Cause::host_key_changed:
            return "clé d'hôte SSH modifiée : elle ne correspond pas à celle enregistrée dans "
                   "known_hosts, connexion refusée";
        case Cause::host_key_revoked:
            return "clé d'hôte SSH révoquée : elle est marquée @revoked dans known_hosts, "
                   "connexion refusée";
        case Cause::other_auth_method:
            return "le serveur SSH exige une autre méthode d'authentification en plus du mot de "
                   "passe";
        case Cause::no_sftp:
            return "le serveur SSH n'offre pas SFTP";
        case Cause::media_refused:
            return "le serveur n'accepte pas ce format de fichier";
        case Cause::no_session_bus:
            return "trousseau du bureau inaccessible : aucune session D-Bus ; lancez le programme "
                   "depuis une session de bureau";
        case Cause::no_secret_service:
            return "trousseau du bureau inaccessible : aucun service de trousseau ; installez "
                   "gnome-keyring (ou un autre Secret Service)";
        case Cause::none:
            return {};
    }
    return {};
}

// What a kind means, when neither the step nor the cause says more.
const char* kind_sentence(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreachable:
            return "serveur injoignable";
        case FailureKind::tls_refused:
            return "connexion sécurisée refusée";
        case FailureKind::redirect_refused:
            return "redirection refusée";
        case FailureKind::credentials_refused:
            return "identifiants refusés par le serveur";
        case FailureKind::privilege_missing:
            return "droits insuffisants sur le serveur";
        case FailureKind::session_expired:
            return "session expirée";
        case FailureKind::not_found:
            return "introuvable sur le serveur";
        case FailureKind::refused_by_server:
            return "refusé par le serveur";
        case FailureKind::invalid_answer:
            return "réponse du serveur illisible";
        case FailureKind::host_key_refused:
            return "clé d'hôte SSH refusée";
        case FailureKind::limit_reached:
            return "limite dépassée";
        case FailureKind::cancelled:
            return "annulé";
        case FailureKind::local_file:
            return "fichier inaccessible";
        case FailureKind::invalid_input:
            return "donnée invalide";
        case FailureKind::credential_store:
            return "trousseau du bureau inaccessible";
        case FailureKind::desktop:
            return "le bureau n'a pas pu ouvrir l'adresse";
        case FailureKind::internal:
            return "erreur interne";
    }
    return "erreur interne";
}

}  // namespace

std::string explain(const Failure& failure) {
    std::string sentence = failure.message;
    if (sentence.empty()) {
        sentence = cause_sentence(failure.cause, text::trim(failure.detail));
        if (sentence.empty()) sentence = kind_sentence(failure.kind);
    }
    std::string text;
    for (auto step = failure.context.rbegin(); step != failure.context.rend(); ++step) {
        text += *step + " : ";
    }
    // A sentence that follows context goes on in lower case only when it is the program's word
    // for a cause; the step's own sentence stays as it is.
    if (text.empty() && failure.message.empty() && !sentence.empty()) {
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    }
    text += sentence;
    const std::string detail(text::trim(failure.detail));
    if (!detail.empty() && text.find(detail) == std::string::npos) {
        const bool full_stop = text.ends_with('.');
        if (full_stop) text.pop_back();
        text += " (" + text::excerpt(detail, 300) + ")";
        if (full_stop) text += '.';
    }
    return text;
}

const char* kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreachable:
            return "unreachable";
        case FailureKind::tls_refused:
            return "tls_refused";
        case FailureKind::redirect_refused:
            return "redirect_refused";
        case FailureKind::credentials_refused:
            return "credentials_refused";
        case FailureKind::privilege_missing:
            return "privilege_missing";
        case FailureKind::session_expired:
            return "session_expired";
        case FailureKind::not_found:
            return "not_found";
        case FailureKind::refused_by_server:
            return "refused_by_server";
        case FailureKind::invalid_answer:
            return "invalid_answer";
        case FailureKind::host_key_refused:
            return "host_key_refused";
        case FailureKind::limit_reached:
            return "limit_reached";
        case FailureKind::cancelled:
            return "cancelled";
        case FailureKind::local_file:
            return "local_file";
        case FailureKind::invalid_input:
            return "invalid_input";
        case FailureKind::credential_store:
            return "credential_store";
        case FailureKind::desktop:
            return "desktop";
        case FailureKind::internal:
            return "internal";
    }
    return "internal";
}

}  // namespace vantra
