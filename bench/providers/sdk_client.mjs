// Streams one chat completion with the vendor's own SDK and prints
// "<deltas> <milliseconds>" (request start to the end of the stream).
import OpenAI from 'openai';

const [baseURL] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'bench', baseURL, maxRetries: 0 });
const start = process.hrtime.bigint();
const stream = await client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true });
let deltas = 0;
for await (const chunk of stream) {
  if (chunk.choices?.[0]?.delta?.content) deltas += 1;
}
const ms = Number(process.hrtime.bigint() - start) / 1e6;
process.stdout.write(`${deltas} ${ms}\n`);
