local function work(rounds)
  local line = ""
  local k = 1
  while k <= 500 do
    if k > 1 then line = line .. ";" end
    line = line .. tostring(k * 7)
    k = k + 1
  end
  local total, same = 0, 0
  local r = 0
  while r < rounds do
    local rest = line
    local joined = ""
    local p = string.find(rest, ";", 1, true)
    while p do
      local field = string.sub(rest, 1, p - 1)
      total = total + tonumber(field)
      joined = joined .. field .. ";"
      rest = string.sub(rest, p + 1)
      p = string.find(rest, ";", 1, true)
    end
    total = total + tonumber(rest)
    joined = joined .. rest
    if joined == line then same = same + 1 end
    r = r + 1
  end
  return total .. " " .. same
end
local t = os.clock()
local r = work(3000)
print(string.format("run %.6f", os.clock() - t)); print("result " .. r)
