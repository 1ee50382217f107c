local function work(n)
  local line, total, found = "", 0, 0
  local i = 0
  while i < n do
    local t = "item" .. i .. ";"
    line = line .. string.sub(t, 1, 5)
    if #line > 200 then
      found = found + (string.find(line, "item9", 1, true) or 0)
      line = ""
    end
    total = total + tonumber(string.sub(t, 5, #t - 1))
    i = i + 1
  end
  return total .. " " .. found
end
local t = os.clock()
local r = work(300000)
print(string.format("run %.6f", os.clock() - t)); print("result " .. r)
