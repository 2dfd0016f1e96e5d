// vantra-bench-reference: the fair reference of an upload. It sends, in one process, the very
// requests that a vantra upload sent (taken from the simulated server's log of that upload), in
// the same order, over one keep-alive libcurl handle with a cookie engine, the file read from
// the disk as it goes; for the JSON API it stages the file on one libssh SFTP session and removes
// it after the creation, as vantra does. The values that change from one upload to the next
// (token, CSRF token, session cookie and key, upload address, object id) are taken from the
// answers, the way a client must.
//
//   vantra-bench-reference <plan.json>
//
// plan.json: {"dialect": "graphql"|"json", "base": URL, "file": path,
//             "recorded": [requests as GET /__sim/requests gives them],
//             "sftp": {"host", "user", "password", "known_hosts"},      (json only)
//             "sftp_sessions": 1|2}  (2: stage on one session, remove on a second one)
// Prints {"ms": <the upload, libraries already initialised>, "replaced": {old: new, …}}: the
// replacements that turn the recorded requests into the ones sent, so that the driver can check
// that both sequences are the same byte for byte.

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string unbase64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

std::string header_of(const json& request, const std::string& name) {
    for (const auto& pair : request["raw_headers"]) {
        if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1];
    }
    return "";
}

// Old values and the new ones that replace them, applied to every later request.
class Replacements {
  public:
    void add(const std::string& old_value, const std::string& new_value) {
        if (old_value.empty() || old_value == new_value) return;
        map_[old_value] = new_value;
    }
    std::string apply(std::string text) const {
        for (const auto& [old_value, new_value] : map_) {
            for (std::size_t at = text.find(old_value); at != std::string::npos;
                 at = text.find(old_value, at + new_value.size())) {
                text.replace(at, old_value.size(), new_value);
            }
        }
        return text;
    }
    json to_json() const { return map_; }

  private:
    std::map<std::string, std::string> map_;
};

struct Answer {
    long status = 0;
    long redirects = 0;
    std::string body;
    std::string location;
};

size_t collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

size_t location_header(char* data, size_t size, size_t count, void* sink) {
    std::string line(data, size * count);
    if (strncasecmp(line.c_str(), "location:", 9) == 0) {
        line = line.substr(9);
        while (!line.empty() && (line.front() == ' ')) line.erase(0, 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        *static_cast<std::string*>(sink) = line;
    }
    return size * count;
}

size_t read_file(char* buffer, size_t size, size_t count, void* file) {
    const ssize_t got = ::read(*static_cast<int*>(file), buffer, size * count);
    return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// One handle, its connection kept alive: with a cookie engine for the web interface, without
// one for the web services (as vantra's clients).
class Client {
  public:
    explicit Client(bool cookies) : curl_(curl_easy_init()) {
        if (cookies) curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, location_header);
    }
    ~Client() { curl_easy_cleanup(curl_); }

    // Sends the recorded request with the replacements applied; `file` streams the body.
    Answer send(const struct Prepared& request, const Replacements& replaced,
                const std::string& base, const std::string& basic_user,
                const std::string& basic_password, int file = -1, curl_off_t file_size = 0);

    // The value of the cookie `name`, as the engine keeps it.
    std::string cookie(const std::string& name);

  private:
    CURL* curl_;
};

// A recorded request, decoded before the clock starts: what the reference must send.
struct Prepared {
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool basic = false, has_type = false;
};

Prepared prepare(const json& recorded) {
    Prepared request{
        .method = recorded["method"], .path = recorded["path"], .query = recorded["query"]};
    // The PATCH's body is the file, streamed from the disk.
    if (request.method != "PATCH") request.body = unbase64(recorded["body_base64"]);
    for (const auto& pair : recorded["raw_headers"]) {
        const std::string name = pair[0], value = pair[1];
        // What libcurl writes by itself, as it did for vantra.
        if (strcasecmp(name.c_str(), "Host") == 0 || strcasecmp(name.c_str(), "Accept") == 0 ||
            strcasecmp(name.c_str(), "Content-Length") == 0 ||
            strcasecmp(name.c_str(), "Cookie") == 0) {
            continue;
        }
        if (strcasecmp(name.c_str(), "Authorization") == 0 && value.starts_with("Basic ")) {
            request.basic = true;
            continue;
        }
        if (strcasecmp(name.c_str(), "Content-Type") == 0) request.has_type = true;
        request.headers.emplace_back(name, value);
    }
    return request;
}

Answer Client::send(const Prepared& request, const Replacements& replaced, const std::string& base,
                    const std::string& basic_user, const std::string& basic_password, int file,
                    curl_off_t file_size) {
    Answer answer;
    std::string url = base + replaced.apply(request.path);
    const std::string query = replaced.apply(request.query);
    if (!query.empty()) url += "?" + query;
    const std::string& method = request.method;
    const std::string body = replaced.apply(request.body);
    curl_slist* headers = nullptr;
    const bool has_type = request.has_type;
    const bool basic = request.basic;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + replaced.apply(value)).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    if (method == "GET") {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else if (file >= 0) {
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, file_size);
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_file);
        curl_easy_setopt(curl_, CURLOPT_READDATA, &file);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
    } else {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
        if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
    }
    if (basic) {
        curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl_, CURLOPT_USERNAME, basic_user.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, basic_password.c_str());
    } else {
        curl_easy_setopt(curl_, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, nullptr);
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.location);
    const CURLcode code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_COUNT, &answer.redirects);
    return answer;
}

std::string Client::cookie(const std::string& name) {
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies);
    std::string value;
    for (curl_slist* at = cookies; at; at = at->next) {
        std::vector<std::string> fields;
        std::stringstream line(at->data);
        for (std::string field; std::getline(line, field, '\t');) fields.push_back(field);
        if (fields.size() == 7 && fields[5] == name) value = fields[6];
    }
    curl_slist_free_all(cookies);
    return value;
}

// The next recorded request after `from` that carries `header`, and the header's value.
std::string next_header(const json& recorded, std::size_t from, const std::string& header) {
    for (std::size_t i = from; i < recorded.size(); ++i) {
        const std::string value = header_of(recorded[i], header);
        if (!value.empty()) return value;
    }
    return "";
}

std::string next_body(const json& recorded, std::size_t from, const std::regex& pattern) {
    for (std::size_t i = from; i < recorded.size(); ++i) {
        if (recorded[i]["method"] == "PATCH") continue;
        const std::string body = unbase64(recorded[i]["body_base64"]);
        std::smatch match;
        if (std::regex_search(body, match, pattern)) return match[1];
    }
    return "";
}

// SFTP staging on one session, as vantra does it.
class Staging {
  public:
    explicit Staging(const json& sftp) {
        session_ = ssh_new();
        const int port = 22;
        const int no = 0;
        const int yes = 1;
        ssh_options_set(session_, SSH_OPTIONS_HOST, sftp["host"].get<std::string>().c_str());
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session_, SSH_OPTIONS_USER, sftp["user"].get<std::string>().c_str());
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        // As vantra's own socket: small SFTP packets leave at once (no Nagle delay).
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS,
                        sftp["known_hosts"].get<std::string>().c_str());
        if (ssh_connect(session_) != SSH_OK ||
            ssh_session_is_known_server(session_) != SSH_KNOWN_HOSTS_OK ||
            ssh_userauth_password(session_, nullptr, sftp["password"].get<std::string>().c_str()) !=
                SSH_AUTH_SUCCESS) {
            throw std::runtime_error(std::string("ssh: ") + ssh_get_error(session_));
        }
        sftp_ = sftp_new(session_);
        if (!sftp_ || sftp_init(sftp_) != SSH_OK) throw std::runtime_error("sftp start");
    }
    ~Staging() {
        if (sftp_) sftp_free(sftp_);
        ssh_free(session_);
    }

    std::string put(const std::string& file, const std::string& name) {
        const int in = ::open(file.c_str(), O_RDONLY);
        sftp_file out = sftp_open(sftp_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (in < 0 || !out) throw std::runtime_error("sftp open");
        std::vector<char> buffer(32 * 1024);
        for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t done = 0; done < got;) {
                const ssize_t wrote = sftp_write(out, buffer.data() + done, got - done);
                if (wrote <= 0) throw std::runtime_error("sftp write");
                done += wrote;
            }
        }
        ::close(in);
        sftp_close(out);
        char* path = sftp_canonicalize_path(sftp_, name.c_str());
        const std::string absolute(path ? path : "");
        ssh_string_free_char(path);
        return absolute;
    }

    void remove(const std::string& path) { sftp_unlink(sftp_, path.c_str()); }

  private:
    ssh_session session_ = nullptr;
    sftp_session sftp_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vantra-bench-reference <plan.json>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    const json plan = json::parse(in);
    const json& recorded = plan["recorded"];
    const std::string base = plan["base"], file = plan["file"];
    const std::string dialect = plan["dialect"];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ssh_init();
    struct stat status {};
    ::stat(file.c_str(), &status);
    const std::string user = plan.value("user", ""), password = plan.value("password", "");

    // Everything that comes from the recording is read before the clock starts: the requests,
    // decoded, and the recorded values that the answers will replace.
    std::vector<Prepared> requests;
    for (const json& request : recorded) requests.push_back(prepare(request));
    std::map<std::size_t, std::string> old_value;  // by the index of the answer that renews it
    std::string staged_name, staged_old;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Prepared& request = requests[i];
        if (request.path == "/service.php/Auth" &&
            request.body.find("login(") != std::string::npos) {
            const std::string old = next_header(recorded, i + 1, "Authorization");
            old_value[i] = old.substr(old.find(' ') + 1);
        } else if (request.path == "/index.php/system/auth/login") {
            old_value[i] = next_body(recorded, i + 1, std::regex("csrfToken=([^&]*)"));
        } else if (request.path == "/index.php/system/Auth/DoLogin") {
            const std::string old = next_header(recorded, i + 1, "Cookie");
            old_value[i] = old.substr(old.find('=') + 1);
        } else if (request.path == "/index.php/batch/MediaUploader/session") {
            old_value[i] = next_header(recorded, i + 1, "x-session-key");
        } else if (request.path == "/index.php/batch/MediaUploader/tus" &&
                   request.method == "POST") {
            for (std::size_t j = i + 1; j < requests.size(); ++j) {
                if (requests[j].method == "PATCH") old_value[i] = requests[j].path;
            }
        } else if (request.path == "/service.php/Edit" &&
                   request.body.find("add(table: \\\"ca_objects\\\"") != std::string::npos) {
            old_value[i] = next_body(recorded, i + 1, std::regex("targetId: ([0-9]+)"));
        } else if (request.method == "PUT") {
            std::smatch media;
            std::regex_search(request.body, media, std::regex(R"re("media":"([^"]*)")re"));
            staged_old = media[1];
            staged_name = staged_old.substr(staged_old.rfind('/') + 1);
        }
    }
    const bool two_sessions = plan.value("sftp_sessions", 1) == 2;
    const std::regex csrf(R"re(csrfToken'? value=['"]([^'"]*))re");

    Replacements replaced;
    long skip = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
        Client services(false), web(true);
        std::unique_ptr<Staging> staging;
        std::string staged;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const Prepared& request = requests[i];
            // Requests that libcurl made by following a redirect are made again the same way.
            if (skip > 0) {
                --skip;
                continue;
            }
            if (dialect == "json" && request.method == "PUT" && staged.empty()) {
                // The file is staged before the creation that names it, on one SSH session.
                staging = std::make_unique<Staging>(plan["sftp"]);
                staged = staging->put(file, staged_name);
                replaced.add(staged_old, staged);
                if (two_sessions) staging.reset();
            }
            int body_file = -1;
            if (request.method == "PATCH") body_file = ::open(file.c_str(), O_RDONLY);
            Client& client = request.path.starts_with("/index.php") ? web : services;
            const Answer answer =
                client.send(request, replaced, base, user, password, body_file, status.st_size);
            if (body_file >= 0) ::close(body_file);
            skip = answer.redirects;

            // What the answer gives that later requests carry.
            const auto old = old_value.find(i);
            if (old == old_value.end()) continue;
            if (request.path == "/service.php/Auth") {
                replaced.add(old->second,
                             json::parse(answer.body)["data"]["login"]["jwt"].get<std::string>());
            } else if (request.path == "/index.php/system/auth/login") {
                std::smatch match;
                std::regex_search(answer.body, match, csrf);
                replaced.add(old->second, match[1]);
            } else if (request.path == "/index.php/system/Auth/DoLogin") {
                replaced.add(old->second, web.cookie("collectiveaccess"));
            } else if (request.path == "/index.php/batch/MediaUploader/session") {
                const std::string key = json::parse(answer.body)["key"];
                replaced.add(old->second, key);
                replaced.add(base64(old->second), base64(key));
            } else if (request.path == "/index.php/batch/MediaUploader/tus") {
                replaced.add(old->second,
                             answer.location.substr(answer.location.find("/index.php")));
            } else if (request.path == "/service.php/Edit") {
                const auto id = json::parse(answer.body)["data"]["add"]["id"][0].get<long long>();
                replaced.add("targetId: " + old->second, "targetId: " + std::to_string(id));
            }
        }
        if (!staged.empty()) {
            if (!staging) staging = std::make_unique<Staging>(plan["sftp"]);
            staging->remove(staged);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    const auto end = std::chrono::steady_clock::now();
    std::cout << json{{"ms", std::chrono::duration<double, std::milli>(end - start).count()},
                      {"replaced", replaced.to_json()}}
                     .dump()
              << '\n';
    return 0;
}
