// The account stand-in's SRP server (tests/servers/account_service.py): the framework's own
// CSRPServer behind a line protocol on standard input and output, one exchange per session
// name.
//
//   begin <TAB> session <TAB> user <TAB> password <TAB> A  ->  ok <TAB> s <TAB> B <TAB> db salt
//   finish <TAB> session <TAB> M                           ->  ok <TAB> HAMK <TAB> key | fail <TAB> text

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/c_srpserver.h"

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
    }
    if (!line.empty() && line.back() == '\t') {
        fields.emplace_back();
    }
    return fields;
}

}  // namespace

int main() {
    std::map<std::string, std::unique_ptr<CSRPServer>> servers;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> fields = SplitTabs(line);
        if (fields.size() == 5 && fields[0] == "begin") {
            auto& server = servers[fields[1]];
            server = std::make_unique<CSRPServer>();
            std::string salt;
            std::string B;
            std::string databaseSalt;
            if (server->Begin(fields[2], fields[3], fields[4], salt, B, databaseSalt)) {
                std::cout << "ok\t" << salt << "\t" << B << "\t" << databaseSalt << std::endl;
            } else {
                std::cout << "fail\t" << server->GetMessages() << std::endl;
            }
        } else if (fields.size() == 3 && fields[0] == "finish" && servers.count(fields[1]) != 0) {
            CSRPServer& server = *servers[fields[1]];
            std::string hamk;
            if (server.Finish(fields[2], hamk)) {
                std::cout << "ok\t" << hamk << "\t" << server.GetSessionKey() << std::endl;
            } else {
                std::cout << "fail\tUser authentication failed" << std::endl;
            }
            servers.erase(fields[1]);
        } else {
            std::cout << "fail\tbad request" << std::endl;
        }
    }
    return 0;
}
