local function count(n)
  local i, s = 0, 0
  while i < n do
    i = i + 1
    s = s + i % 7
  end
  return s
end
local t = os.clock()
local r = count(5000000)
print(string.format("run %.6f", os.clock() - t)); print("result " .. r)
