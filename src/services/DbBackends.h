// The two backends of the SQL client; only Database.cpp makes them.
#pragma once

#include <memory>

#include "services/Database.h"

namespace tarvio::services::detail {

std::unique_ptr<TDatabase> MakeSqlite(const std::string& path);
std::unique_ptr<TDatabase> MakePostgres(const TDbLogin& login);

// "name" or "schema.name" split; the schema "" when none is given.
void SplitQualifiedName(const std::string& name, std::string& schema, std::string& bare);

}  // namespace tarvio::services::detail
