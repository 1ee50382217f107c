local t = os.clock()
n = 5000000
i = 0
s = 0
while i < n do
  i = i + 1
  s = s + i % 7
end
print(string.format("run %.6f", os.clock() - t)); print("result " .. s)
